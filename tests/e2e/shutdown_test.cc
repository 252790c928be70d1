// Stopping the real binary with a signal: what is being served is finished
// and stored, nothing new is taken, and the exit is clean.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "support/mock_llm.h"
#include "support/raw_http.h"
#include "support/service.h"
#include "support/temp_dir.h"

namespace {

using noven_test::BuildRequest;
using noven_test::MockLlm;
using noven_test::RawConnection;
using noven_test::ScriptedReply;
using noven_test::Service;
using noven_test::TempDir;
using std::chrono::seconds;

// A service with one ask of session "late" waiting `delay` for its answer.
struct AskInFlight {
  TempDir dir;
  MockLlm llm;
  std::unique_ptr<Service> service;
  std::optional<RawConnection> asking;

  explicit AskInFlight(std::chrono::milliseconds delay) {
    noven_test::InstallSamplePrompts(dir.path());
    service = Service::StartServing(dir.path(), llm.url());
    ScriptedReply slow = ScriptedReply::Answer("worth the wait");
    slow.delay = delay;
    llm.Enqueue(slow);
    asking = RawConnection::Connect(service->port());
    EXPECT_TRUE(asking && asking->Send(BuildRequest("POST", "/api/v1/pendrava/ask",
                                                    R"({"session_id":"late","question":"q"})")));
    EXPECT_TRUE(llm.WaitForRequests(1, seconds(10)));
  }
};

// An operator reading the log sees when the service started, when and why
// it began to drain, what the drain left, and that it exited, around the
// request it finished meanwhile.
void ExpectLifecycleInOrder(const std::string& err, const std::string& signal) {
  const std::vector<std::string> marks = {
      " level=INFO msg=started addr=127.0.0.1:",
      " level=INFO msg=\"drain started\" signal=" + signal + " drain_seconds=",
      " level=INFO msg=request method=POST path=/api/v1/pendrava/ask status=200 ",
      " level=INFO msg=\"drain ended\" result=\"server drained\"\n",
      " level=INFO msg=exiting code=0\n"};
  std::size_t at = 0;
  for (const std::string& mark : marks) {
    const std::size_t found = err.find(mark, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << mark << "\nin: " << err;
    at = found + mark.size();
  }
}

TEST(ShutdownTest, AnAskInFlightIsAnsweredAndStoredThenTheServiceExits) {
  for (int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGINT");
    AskInFlight run(std::chrono::milliseconds(1500));
    auto idle = RawConnection::Connect(run.service->port());
    ASSERT_TRUE(idle.has_value());

    run.service->Kill(signal);
    EXPECT_TRUE(idle->WaitClosed(seconds(5))) << "an idle connection was kept through the drain";
    // Give the listener a moment to close, then nothing new is taken.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_FALSE(RawConnection::Connect(run.service->port()).has_value())
        << "a new connection was accepted after the signal";

    auto reply = run.asking->ReadResponse(seconds(20));
    ASSERT_TRUE(reply.has_value()) << "the ask in flight got no answer";
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(run.service->WaitForExit(seconds(20)), 0) << run.service->Stderr();
    EXPECT_EQ(run.service->Stderr().find("ERROR: "), std::string::npos) << run.service->Stderr();
    EXPECT_EQ(noven_test::ServiceHistory(run.dir.path(), "late").size(), 2u);
    ExpectLifecycleInOrder(run.service->Stderr(), signal == SIGTERM ? "SIGTERM" : "SIGINT");
  }
}

TEST(ShutdownTest, ASecondSignalEndsAtOnce) {
  AskInFlight run(std::chrono::seconds(60));
  run.service->Kill(SIGTERM);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  run.service->Kill(SIGTERM);
  std::optional<int> status = run.service->WaitForExit(seconds(10));
  ASSERT_TRUE(status.has_value()) << "the second signal did not end the service";
  EXPECT_EQ(*status, 128 + SIGTERM);
}

}  // namespace
