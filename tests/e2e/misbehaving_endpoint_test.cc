// A model endpoint that misbehaves: slow, cut off, reset, redirecting,
// flooding, or sending bytes that are not UTF-8. Each ask still ends in its
// response row, stores only what the model really answered, and leaves no
// thread, descriptor or memory behind in the service.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "support/ask_probe.h"
#include "support/mock_llm.h"
#include "support/process_stats.h"
#include "support/raw_http.h"
#include "support/service.h"
#include "support/temp_dir.h"

namespace noven_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The client is told nothing of the cause, which goes to the service's stdout. Unlike OkBody, this
// body has no closing newline.
constexpr char kBadGateway[] =
    R"({"status":"error","error_code":"upstream_error","message":"failed to request upstream model"})";
// Far above what one ask needs, far below the 50 MB the endpoint may send.
constexpr std::size_t kMaxPeakGrowthKiB = 32 * 1024;

std::string OkBody(const std::string& session, const std::string& answer) {
  return R"({"status":"ok","session_id":")" + session + R"(","answer":")" + answer + "\"}\n";
}

// A chat-completions body with `before` placed ahead of the choices and
// `content` copied in raw, without any escaping or checking.
std::string RawAnswerBody(const std::string& content, const std::string& before = "") {
  // `before` must bring its own trailing comma: "x":1, gives {"x":1,"choices":[...]}, and an empty
  // one gives {"choices":[...]}.
  return "{" + before + R"("choices":[{"message":{"role":"assistant","content":")" + content +
         "\"}}]}";
}

class MisbehavingEndpointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallSamplePrompts(dir_.path());
    service_ = Service::StartServing(dir_.path(), llm_.url());
    // One ordinary ask first, so pooled upstream connections and lazily
    // started threads are part of the baseline.
    auto warm = Ask("warm", "warm up");
    // A fatal failure in SetUp skips the test body, so no test compares against a baseline that
    // was never taken.
    ASSERT_TRUE(warm.has_value());
    ASSERT_EQ(warm->status, 200);
    threads_ = ThreadCount(service_->pid());
    fds_ = OpenFdCount(service_->pid());
  }

  std::optional<HttpReply> Ask(const std::string& session, const std::string& question) {
    return HttpExchange(service_->port(),
                        BuildRequest("POST", kAskPath, AskRequestBody(session, question)),
                        seconds(60));
  }

  std::vector<noven::StoredMessage> History(const std::string& session) {
    return noven_test::ServiceHistory(dir_.path(), session);
  }

  // Threads back to the baseline; descriptors too, give or take a pooled
  // upstream connection.
  void ExpectNothingLeaked() {
    const pid_t pid = service_->pid();
    EXPECT_TRUE(Eventually([&] { return ThreadCount(pid) <= threads_; }, seconds(10)))
        << "threads: " << ThreadCount(pid) << ", before: " << threads_;
    // The baseline is not renewed between cases, so small leaks add up: one lost descriptor per
    // case fits the allowance of 2 twice and fails at the third case.
    EXPECT_TRUE(Eventually([&] { return OpenFdCount(pid) <= fds_ + 2; }, seconds(10)))
        << "descriptors: " << OpenFdCount(pid) << ", before: " << fds_;
  }

  TempDir dir_;
  MockLlm llm_;
  std::unique_ptr<Service> service_;
  std::size_t threads_ = 0;
  std::size_t fds_ = 0;
};

TEST_F(MisbehavingEndpointTest, EveryFaultEndsInItsResponseRow) {
  MockLlm elsewhere;  // where redirects point; it must never be asked

  struct Case {
    std::string name;
    ScriptedReply reply;
    int status;
    std::string answer;   // stored and returned on 200
    std::string printed;  // how the model failure is printed on 502
  };
  std::vector<Case> cases;
  auto add = [&cases](std::string name, ScriptedReply reply, int status, std::string answer,
                      std::string printed) {
    cases.push_back(
        {std::move(name), std::move(reply), status, std::move(answer), std::move(printed)});
  };

  ScriptedReply trickle = ScriptedReply::Answer("slow but sure");
  trickle.chunked = true;
  // One byte per chunk, 5 ms apart: a 100-byte body takes about half a second, and the reader has
  // to join pieces split anywhere in the JSON.
  trickle.chunk_size = 1;
  trickle.chunk_delay = milliseconds(5);
  add("byte by byte", trickle, 200, "slow but sure", "");

  // `printed` is a prefix, and its wording tells how far the call got: without a status the
  // request fails, with a body cut short the decoder does.
  for (auto [name, drop, printed] :
       {std::tuple{"closed before the status", ScriptedReply::Drop::kBeforeStatus,
                   "The AskLLM error:\nThe request isn't do,detail: "},
        std::tuple{"closed mid-body", ScriptedReply::Drop::kMidBody,
                   "The AskLLM error:\nThe decoder isn't decoder,detail: "},
        std::tuple{"reset mid-body", ScriptedReply::Drop::kResetMidBody,
                   "The AskLLM error:\nThe decoder isn't decoder,detail: "}}) {
    ScriptedReply cut = ScriptedReply::Answer("never whole");
    cut.drop = drop;
    add(name, cut, 502, "", printed);
  }

  // 307 and 308 ask a client to repeat the POST with its body, while 301 and 302 are commonly
  // followed with a GET. Either would show up among the requests of `elsewhere`.
  for (int status : {301, 302, 307, 308}) {
    ScriptedReply redirect;
    redirect.status = status;
    redirect.headers = {{"Location", elsewhere.url()}};
    add("redirect " + std::to_string(status), redirect, 502, "",
        "The AskLLM error:\nAPI request failed with status code: " + std::to_string(status));
  }

  ScriptedReply not_utf8;
  // C3 opens a two-byte sequence but a space follows it; FF and FE occur nowhere in UTF-8. Each of
  // the three bad bytes becomes one U+FFFD (EF BF BD), and the space after C3 is kept.
  not_utf8.body = RawAnswerBody("caf\xC3 \xFF\xFE ok");
  add("invalid UTF-8", not_utf8, 200, "caf\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD ok", "");

  ScriptedReply flood = ScriptedReply::Answer("short answer");
  flood.body += std::string(50 << 20, '#');
  add("50 MB after the answer", flood, 200, "short answer", "");

  ScriptedReply huge_value;
  // The padding stands ahead of the choices, so unlike in the flood case the reader cannot stop
  // early: it must get through all of it to reach the answer, without keeping it.
  huge_value.body =
      RawAnswerBody("found it", R"("padding":")" + std::string(50 << 20, 'p') + "\",");
  add("50 MB skipped inside the answer", huge_value, 200, "found it", "");

  ScriptedReply huge_key;
  // The same with a key, which a parser may hold whole even where it skips long values.
  huge_key.body = RawAnswerBody("found it", "\"" + std::string(50 << 20, 'k') + "\":1,");
  add("50 MB key inside the answer", huge_key, 200, "found it", "");

  ScriptedReply header_flood = ScriptedReply::Answer("never read");
  for (int i = 0; i < 20000; ++i) {
    header_flood.headers.emplace_back("X-Flood-" + std::to_string(i), std::string(1000, 'h'));
  }
  add("20 MB of headers", header_flood, 502, "",
      "The AskLLM error:\nThe request isn't do,detail: ");

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The index works because `c` refers into the vector; a copy would have an unrelated address.
    // Sessions s0, s1 and so on keep the cases' histories apart.
    const std::string session = "s" + std::to_string(&c - cases.data());
    // The output, memory and call baselines must all be read before the ask. The peak is reset for
    // each case, so one case's growth is not charged to the next.
    const std::size_t printed_before = service_->Stdout().size();
    ASSERT_TRUE(ResetPeakRss(service_->pid()));
    const std::size_t rss_before = PeakRssKiB(service_->pid());
    const std::size_t calls = llm_.requests().size();
    llm_.Enqueue(c.reply);

    auto reply = Ask(session, "q");
    ASSERT_TRUE(reply.has_value()) << "no response row";
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.status == 200 ? OkBody(session, c.answer) : kBadGateway);
    // Stdout accumulates, so what earlier cases printed is cut off first. Cases with status 200
    // have an empty prefix, which asks nothing of the output.
    EXPECT_EQ(service_->Stdout().substr(printed_before).substr(0, c.printed.size()), c.printed);

    EXPECT_EQ(llm_.requests().size() - calls, 1u) << "the question was sent more than once";

    std::vector<std::string> stored;
    for (const auto& row : History(session)) stored.push_back(row.Role + ":" + row.Content);
    if (c.status == 200) {
      EXPECT_EQ(stored, (std::vector<std::string>{"user:q", "assistant:" + c.answer}));
    } else {
      // Question and answer are kept together or not at all: a failed call leaves not even the
      // user's row.
      EXPECT_TRUE(stored.empty()) << "a failed model call stored " << stored.size() << " rows";
    }
    EXPECT_LT(PeakRssKiB(service_->pid()) - rss_before, kMaxPeakGrowthKiB)
        << "the service's memory grew with the size of the endpoint's body";
    ExpectNothingLeaked();
  }
  EXPECT_TRUE(elsewhere.requests().empty()) << "a redirect was followed, with the API key";
}

// A connection that the endpoint closed after a complete reply is not
// reused, so the next call is neither lost nor sent twice.
TEST_F(MisbehavingEndpointTest, EndpointClosingItsConnectionsIsNoFault) {
  ScriptedReply then_close = ScriptedReply::Answer("first");
  then_close.drop = ScriptedReply::Drop::kAfterReply;
  llm_.Enqueue(then_close);
  llm_.Enqueue(ScriptedReply::Answer("second"));
  const std::size_t calls = llm_.requests().size();
  for (const char* answer : {"first", "second"}) {
    SCOPED_TRACE(answer);
    auto reply = Ask("closing", "q");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->body, OkBody("closing", answer));
  }
  EXPECT_EQ(llm_.requests().size() - calls, 2u);
  ExpectNothingLeaked();
}

TEST_F(MisbehavingEndpointTest, SilentEndpointIsLeftWhenTheClientLeaves) {
  ScriptedReply silent = ScriptedReply::Answer("too late");
  // An hour is far beyond the waits in this test, so the call can end in time only because the
  // client leaves.
  silent.delay = std::chrono::hours(1);
  ScriptedReply stalled = ScriptedReply::Answer("too late");
  stalled.chunked = true;
  stalled.chunk_size = 20;
  stalled.chunk_delay = std::chrono::hours(1);
  struct Case {
    std::string name;
    ScriptedReply reply;
    std::string printed;
  };
  const std::vector<Case> cases = {
      {"no status ever", silent, "The AskLLM error:\nThe request isn't do,detail: "},
      {"headers, then silence", stalled, "The AskLLM error:\nThe decoder isn't decoder,detail: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string session = "silent" + std::to_string(&c - cases.data());
    const std::size_t printed_before = service_->Stdout().size();
    const std::size_t calls = llm_.requests().size();
    llm_.Enqueue(c.reply);
    {
      auto conn = RawConnection::Connect(service_->port());
      ASSERT_TRUE(conn.has_value());
      ASSERT_TRUE(conn->Send(BuildRequest("POST", kAskPath, AskRequestBody(session, "q"))));
      // The model call must be in flight before the scope closes the connection; a client leaving
      // earlier would not exercise the hang-up.
      ASSERT_TRUE(llm_.WaitForRequests(calls + 1, seconds(10))) << "the model was never asked";
    }  // the learner gives up
    // Only the service hangs up on the endpoint in this test: once per case.
    const std::size_t hang_ups = static_cast<std::size_t>(&c - cases.data()) + 1;
    EXPECT_TRUE(llm_.WaitForClosedConnections(hang_ups, seconds(5)))
        << "the call to a silent endpoint outlived its client";
    // With the client gone, no reply marks the end of the ask, so the output is polled until it is
    // long enough to compare.
    EXPECT_TRUE(
        Eventually([&] { return service_->Stdout().size() >= printed_before + c.printed.size(); },
                   seconds(5)));
    EXPECT_EQ(service_->Stdout().substr(printed_before).substr(0, c.printed.size()), c.printed);
    EXPECT_TRUE(History(session).empty());
    ExpectNothingLeaked();
  }
}

}  // namespace
}  // namespace noven_test
