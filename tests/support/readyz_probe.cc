/*
 * Checks readiness replies through a caller-supplied getter, first for quick, well-explained
 * failures and then for recovery. Both loops probe back to back without sleeping, so their pace is
 * that of the getter.
 */
#include "support/readyz_probe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace noven_test {

void ExpectReadyzFailsFastOnAHungStore(const ReadyzGet& get, int probes) {
  for (int i = 0; i < probes; ++i) {
    SCOPED_TRACE("probe " + std::to_string(i));
    const auto start = std::chrono::steady_clock::now();
    const std::optional<HttpReply> reply = get();
    const auto took = std::chrono::steady_clock::now() - start;
    // A missing reply leaves the function at once, because the checks below dereference it; the
    // EXPECT checks let later probes run.
    ASSERT_TRUE(reply.has_value());
    EXPECT_LT(took, std::chrono::seconds(2)) << "/readyz waited for the hung store";
    EXPECT_EQ(reply->status, 503);
    EXPECT_NE(reply->body.find(R"("store":"the store did not answer within 800 ms")"),
              std::string::npos)
        << reply->body;
  }
}

void ExpectReadyzComesBack(const ReadyzGet& get, int attempts) {
  int status = 0;
  for (int i = 0; i < attempts && status != 200; ++i) {
    const std::optional<HttpReply> reply = get();
    // No reply counts as status 0, so it uses up an attempt like any other failure.
    status = reply ? reply->status : 0;
  }
  EXPECT_EQ(status, 200) << "readiness did not come back with the store";
}

}  // namespace noven_test
