/*
 * Runs a timed store in front of a fake one and checks that an operation is counted under its
 * label and that results and error texts come through from the fake. The counts are read back from
 * the metrics' exposition, so recording and output are tested together. The tests also use the
 * fake directly, past the timing, to set up messages, to see what a deletion left, or to get the
 * error text to compare with.
 */
#include "noven/timed_store.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/exposition.h"
#include "support/fake_store.h"

namespace noven {
namespace {

std::string ErrorOf(const platform::Status& status) {
  return status ? "" : status.error().message();
}

// A missing series gives -1, which no count can be, so the caller can tell it from a series that
// is present at 0.
double Count(const Metrics& metrics, const std::string& op) {
  return noven_test::ParseExposition(metrics.Exposition())
      .Value("noven_store_operation_seconds_count", {{"op", op}})
      .value_or(-1);
}

// Each operation is timed under its own label, once, and reaches the
// wrapped store; the argument checks, which touch no store, are not timed.
TEST(TimedStoreTest, TimesEachOperationUnderItsLabel) {
  noven_test::FakeStore inner;
  Metrics metrics;
  TimedStore store(inner, metrics);
  const std::int64_t first = inner.Put("s", "user", "q0");
  struct Case {
    std::string op;
    std::function<void()> call;
  };
  // The order matters, as the cases share one session. q0 went straight into the fake; q1, q2 and
  // a2 follow, so the full load finds 4 messages and the load after q0 finds 3. The deletion comes
  // last because it removes what the others read.
  const std::vector<Case> cases = {
      {"save_message", [&] { ASSERT_EQ(ErrorOf(store.SaveMessage("s", "user", "q1")), ""); }},
      {"save_turn", [&] { ASSERT_EQ(ErrorOf(store.SaveTurn("s", "q2", "a2")), ""); }},
      {"load_turns", [&] { ASSERT_EQ(store.LoadMessagesWithID("s")->size(), 4u); }},
      {"load_turns", [&] { ASSERT_EQ(store.LoadMessagesAfter("s", first)->size(), 3u); }},
      {"save_summary", [&] { ASSERT_EQ(ErrorOf(store.SaveSummary("s", "sum", first)), ""); }},
      {"load_summary", [&] { ASSERT_EQ(store.LoadSummary("s")->SessionID, "s"); }},
      {"history", [&] { ASSERT_EQ(store.LoadHistoryPage("s", 0, 2)->size(), 2u); }},
      {"ping", [&] { ASSERT_EQ(ErrorOf(store.Ping()), ""); }},
      {"delete", [&] { ASSERT_TRUE(store.DeleteSession("s").has_value()); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    // Read afresh for each case, since two of them share load_turns: the second starts from 1, not
    // 0.
    const double before = Count(metrics, c.op);
    ASSERT_GE(before, 0) << "the series is missing before its first use";
    c.call();
    EXPECT_EQ(Count(metrics, c.op), before + 1);
  }
  EXPECT_TRUE(inner.Messages("s").empty()) << "the deletion did not reach the wrapped store";

  // Refused before any store is touched: nothing to time.
  const double saves = Count(metrics, "save_message");
  EXPECT_EQ(ErrorOf(store.SaveMessage("", "user", "x")), "The Sessionid or Content is empty");
  EXPECT_EQ(Count(metrics, "save_message"), saves);
}

// A failure keeps the wrapped store's text, wrapped once as any store's is.
TEST(TimedStoreTest, FailuresKeepTheirTexts) {
  noven_test::FakeStore inner;
  inner.fail_save_role = "*";
  inner.fail_load_messages = "disk I/O error";
  Metrics metrics;
  TimedStore store(inner, metrics);
  EXPECT_EQ(ErrorOf(store.SaveTurn("s", "q", "a")), ErrorOf(inner.SaveTurn("s", "q", "a")));
  auto loaded = store.LoadMessagesWithID("s");
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().message(), "disk I/O error");
  EXPECT_EQ(Count(metrics, "save_turn"), 1) << "a failed operation is timed too";
}

}  // namespace
}  // namespace noven
