// What counts as an answer, against the real binary: an answer without text
// or past the bound is an upstream failure that stores nothing and says why
// on standard output.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/mock_llm.h"
#include "support/raw_http.h"
#include "support/service.h"
#include "support/temp_dir.h"

namespace {

using noven_test::BuildRequest;
using noven_test::HttpExchange;
using noven_test::InstallSamplePrompts;
using noven_test::MockLlm;
using noven_test::ScriptedReply;
using noven_test::Service;
using noven_test::TempDir;
using std::chrono::seconds;

// Queues a scripted model reply, posts a question over HTTP, then compares the response with the
// text the service printed and the rows it stored. The fixture runs one service process against
// one mock endpoint, so a reply must be queued before the ask that consumes it, and printed output
// builds up from case to case. The start-up test stands apart: it runs its own processes and
// expects them to exit.
constexpr char kAskPath[] = "/api/v1/pendrava/ask";
constexpr char kUpstreamFailed[] =
    R"({"status":"error","error_code":"upstream_error","message":"failed to request upstream model"})";

// Plain concatenation with no escaping, so `session` must not hold a quote or a backslash.
std::string Ask(const std::string& session) {
  return R"({"session_id":")" + session + R"(","question":"What is a loop?"})";
}

class AnswerTest : public ::testing::Test {
 protected:
  // Called by the tests themselves, not from SetUp, because the settings in `env` must be in place
  // before the process starts. The prompts go into the working directory first for the same
  // reason.
  void Start(const Service::Env& env = {}) {
    InstallSamplePrompts(dir_.path());
    service_ = Service::StartServing(dir_.path(), llm_.url(), std::nullopt, env);
  }

  // Counts what is in the store instead of relying on the response: a failed ask that still saved
  // its question would show as 1, a complete exchange as 2.
  std::size_t StoredRows(const std::string& session) {
    return noven_test::ServiceHistory(dir_.path(), session).size();
  }

  // Members are destroyed in reverse order, so the service goes before the endpoint it calls and
  // the directory it works in.
  TempDir dir_;
  MockLlm llm_;
  std::unique_ptr<Service> service_;
};

TEST_F(AnswerTest, AnswerWithoutTextIsAnUpstreamFailure) {
  Start();
  struct Case {
    std::string session;
    std::string body;
    std::string want_printed;
  };
  const std::vector<Case> cases = {
      {"tool-call",
       R"({"choices":[{"message":{"role":"assistant","content":null,"tool_calls":[{"id":"c"}]},)"
       R"("finish_reason":"tool_calls"}]})",
       "The answer has no text,finish_reason: tool_calls"},
      {"empty", R"({"choices":[{"message":{"content":""},"finish_reason":"stop"}]})",
       "The answer has no text,finish_reason: stop"},
      {"refusal",
       R"({"choices":[{"message":{"content":null,"refusal":"Not this one."},)"
       R"("finish_reason":"stop"}]})",
       "The answer has no text,refusal: Not this one.,finish_reason: stop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session);
    ScriptedReply reply;
    reply.body = c.body;
    llm_.Enqueue(reply);
    // Output accumulates over the cases, so its length here marks where this case's text begins.
    // The comparison below runs as soon as the response is in, so the service has to print before
    // it responds.
    const std::string printed_before = service_->Stdout();

    auto got = HttpExchange(service_->port(), BuildRequest("POST", kAskPath, Ask(c.session)));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, 502);
    EXPECT_EQ(got->body, kUpstreamFailed);
    EXPECT_EQ(StoredRows(c.session), 0u) << "an exchange without an answer was stored";
    EXPECT_EQ(service_->Stdout().substr(printed_before.size()),
              "The AskLLM error:\n" + c.want_printed);
  }
}

TEST_F(AnswerTest, AnswerPastTheBoundIsAnUpstreamFailure) {
  // Lowering the bound to 1000 puts the first answer exactly on it. That answer passes, so the
  // bound is inclusive, and both halves of the exchange are stored.
  Start({{"NOVEN_MAX_ANSWER_BYTES", "1000"}});
  llm_.Enqueue(ScriptedReply::Answer(std::string(1000, 'a')));
  auto at_bound = HttpExchange(service_->port(), BuildRequest("POST", kAskPath, Ask("at")));
  ASSERT_TRUE(at_bound.has_value());
  EXPECT_EQ(at_bound->status, 200);
  EXPECT_EQ(StoredRows("at"), 2u);

  // 5 << 20 is 5,242,880 bytes. Even this far past the bound, the failure must be reported as an
  // overlong string and not as a broken transfer.
  llm_.Enqueue(ScriptedReply::Answer(std::string(5 << 20, 'a')));
  auto over = HttpExchange(service_->port(), BuildRequest("POST", kAskPath, Ask("over")));
  ASSERT_TRUE(over.has_value());
  EXPECT_EQ(over->status, 502);
  EXPECT_EQ(over->body, kUpstreamFailed);
  EXPECT_EQ(StoredRows("over"), 0u);
  EXPECT_NE(service_->Stdout().find("The AskLLM error:\nThe decoder isn't decoder,detail: "
                                    "string longer than 1000 bytes"),
            std::string::npos)
      << service_->Stdout();
}

TEST_F(AnswerTest, RetryAfterOfABusyEndpointIsPassedOn) {
  Start();
  struct Case {
    int upstream_status;
    std::string retry_after;
    std::string want;  // "" when the 502 carries none
  };
  // A 429 or 503 passes the header on as it came, seconds or HTTP date alike, with no conversion.
  const std::vector<Case> cases = {
      {429, "7", "7"},
      {503, "Wed, 16 Dec 2026 09:00:00 GMT", "Wed, 16 Dec 2026 09:00:00 GMT"},
      {500, "7", ""},  // not a busy endpoint: nothing to honour
      {429, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.upstream_status) + " " + c.retry_after);
    ScriptedReply busy;
    busy.status = c.upstream_status;
    busy.body = R"({"error":{"message":"slow down"}})";
    if (!c.retry_after.empty()) busy.headers = {{"Retry-After", c.retry_after}};
    llm_.Enqueue(busy);
    auto got = HttpExchange(service_->port(), BuildRequest("POST", kAskPath, Ask("busy")));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, 502);
    EXPECT_EQ(got->body, kUpstreamFailed);
    EXPECT_EQ(got->Header("Retry-After"), c.want);
  }
}

TEST(AnswerBoundSettingTest, UnusableValueStopsStartUp) {
  TempDir dir;
  InstallSamplePrompts(dir.path());
  // Zero, a negative number, a number with a suffix, and plain digits beyond the 32-bit range:
  // being a number is not enough, the size is bounded too.
  for (const std::string value : {"0", "-1", "12k", "99999999999"}) {
    SCOPED_TRACE(value);
    noven_test::ServiceOptions options;
    options.workdir = dir.path();
    options.args = {"-addr", "127.0.0.1:" + std::to_string(noven_test::FreePort())};
    options.env = {{"NOVEN_MAX_ANSWER_BYTES", value}};
    // Built directly and not through StartServing, since this process should exit with status 1
    // instead of serving.
    Service service(options);
    EXPECT_EQ(service.WaitForExit(seconds(10)), 1);
    EXPECT_NE(service.Stderr().find("NOVEN_MAX_ANSWER_BYTES must be a whole number"),
              std::string::npos)
        << service.Stderr();
  }
}

}  // namespace
