// Self-hosted model servers and the proxies in front of them, as learners
// run them: chat templates that refuse two messages of one role in a row,
// and connections kept open after the reply is complete.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "noven/context.h"
#include "support/ask_probe.h"
#include "support/learner_answer.h"
#include "support/mock_llm.h"
#include "support/raw_http.h"
#include "support/service.h"
#include "support/temp_dir.h"

namespace noven_test {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

struct Turn {
  std::string role;
  std::string content;
};

std::vector<Turn> MessagesOf(const std::string& payload) {
  std::vector<Turn> turns;
  const boost::json::value v = boost::json::parse(payload);
  for (const auto& m : v.at("messages").as_array()) {
    turns.push_back(
        {std::string(m.at("role").as_string()), std::string(m.at("content").as_string())});
  }
  return turns;
}

// A model server whose chat template wants the turns after the system
// prompt to alternate, as many served with vLLM do: anything else is a 400
// with vLLM's error body. Condensing requests (system and one user
// message) always pass; they are counted by their instructions.
class StrictRoleEndpoint {
 public:
  ScriptedReply Respond(const RecordedRequest& request) {
    const std::vector<Turn> turns = MessagesOf(request.body);
    std::lock_guard lock(mu_);
    if (!turns.empty() && turns[0].content == noven::CompressorInstructions) {
      ++compressions_;
      return ScriptedReply::Answer("summary " + std::to_string(compressions_));
    }
    for (std::size_t i = 2; i < turns.size(); ++i) {
      if (turns[i].role == turns[i - 1].role) {
        ++refused_;
        ScriptedReply refusal;
        refusal.status = 400;
        refusal.body =
            R"({"object":"error","message":"Conversation roles must alternate )"
            R"(user/assistant/user/assistant/...","type":"BadRequestError","param":null,"code":400})";
        return refusal;
      }
    }
    answered_.push_back(turns);
    // The question opens with its number ("Q7: ..."), and so does its answer.
    const std::string& question = turns.back().content;
    return ScriptedReply::Answer("A" + question.substr(1, question.find(':') - 1) + ": noted.");
  }

  int compressions() const {
    std::lock_guard lock(mu_);
    return compressions_;
  }
  int refused() const {
    std::lock_guard lock(mu_);
    return refused_;
  }
  std::vector<std::vector<Turn>> answered() const {
    std::lock_guard lock(mu_);
    return answered_;
  }

 private:
  mutable std::mutex mu_;
  int compressions_ = 0;
  int refused_ = 0;
  std::vector<std::vector<Turn>> answered_;
};

// Long enough (8000 bytes) that a few make the context go over its budget.
std::string LongQuestion(int k) {
  std::string q = "Q" + std::to_string(k) + ": why does my loop never end? ";
  while (q.size() < 8000) q += "Here is the code again, line by line. ";
  q.resize(8000);
  return q;
}

std::size_t CountLines(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

struct StrictCase {
  std::string name;
  Service::Env env;
  int refusals;  // 400s the endpoint gives before the service joins for it
};

// Grows one session on a strict-role endpoint through three compressions.
void RunStrictSession(const StrictCase& c) {
  TempDir dir;
  MockLlm llm;
  StrictRoleEndpoint endpoint;
  llm.SetResponder([&endpoint](const RecordedRequest& r) { return endpoint.Respond(r); });
  InstallSamplePrompts(dir.path());
  auto service = Service::StartServing(dir.path(), llm.url(), std::nullopt, c.env);

  int asks = 0;
  while (endpoint.compressions() < 3 && asks < 14) {
    ++asks;
    SCOPED_TRACE("ask " + std::to_string(asks));
    auto reply = HttpExchange(
        service->port(),
        BuildRequest("POST", kAskPath, AskRequestBody("strict", LongQuestion(asks))), seconds(60));
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->status, 200) << reply->body
                                  << " (compressions so far: " << endpoint.compressions()
                                  << ", refusals: " << endpoint.refused() << ")";
  }
  EXPECT_GE(endpoint.compressions(), 3) << "the session never grew past its budget";
  EXPECT_EQ(endpoint.refused(), c.refusals)
      << "the service kept sending turns the endpoint refuses";

  const std::vector<noven::StoredMessage> rows = ServiceHistory(dir.path(), "strict");
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(2 * asks));
  for (int k = 1; k <= asks; ++k) {
    EXPECT_EQ(rows[2 * k - 2].Role, "user");
    EXPECT_EQ(rows[2 * k - 2].Content, LongQuestion(k));
    EXPECT_EQ(rows[2 * k - 1].Role, "assistant");
    EXPECT_EQ(rows[2 * k - 1].Content, "A" + std::to_string(k) + ": noted.");
  }

  // The joined form: the summary and the question after it are one user
  // message, a blank line between them.
  bool saw_joined = false;
  for (const std::vector<Turn>& turns : endpoint.answered()) {
    if (turns.size() < 2 || !turns[1].content.starts_with("Session_Summary\n")) continue;
    saw_joined = true;
    EXPECT_EQ(turns[1].role, "user");
    EXPECT_TRUE(turns[1].content.starts_with("Session_Summary\nsummary 1\n\nQ"))
        << turns[1].content.substr(0, 80);
    break;
  }
  EXPECT_TRUE(saw_joined) << "no answered request started from the summary";

  if (c.refusals > 0) {
    EXPECT_EQ(CountLines(service->Stderr(), "level=WARN msg=\"the model endpoint refused"), 1u)
        << "the switch to joined turns is not reported exactly once:\n"
        << service->Stderr();
  }
}

// Catches: once a summary stands in for old turns, the context opens with
// two user messages (the summary, then the oldest kept question), which a
// strict chat template refuses; a service that does not then send the
// turns joined (same-role neighbours merged with a blank line) stops
// answering the session for good after its first compression.
TEST(StrictRoleEndpointTest, SessionKeepsAnsweringThroughCompressions) {
  const std::vector<StrictCase> cases = {
      {"learns from the first refusal", {}, 1},
      {"joins from the start with NOVEN_JOIN_ROLES=1", {{"NOVEN_JOIN_ROLES", "1"}}, 0},
  };
  for (const StrictCase& c : cases) {
    SCOPED_TRACE(c.name);
    RunStrictSession(c);
  }
}

struct HeldCase {
  std::string name;
  bool streamed;
  ScriptedReply reply;
  std::string answer;
};

void AskThroughHeldConnection(const TempDir& dir, MockLlm& llm, Service& service, const HeldCase& c,
                              const std::string& session) {
  ScriptedReply held = c.reply;
  held.hold_open = seconds(30);
  llm.Enqueue(held);
  const auto start = Clock::now();
  auto reply = HttpExchange(
      service.port(),
      BuildRequest("POST", c.streamed ? kAskStreamPath : kAskPath, AskRequestBody(session, "q")),
      seconds(60));
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200) << reply->body;
  EXPECT_LT(took, seconds(10)) << "the answer waited " << took.count()
                               << " ms for the held connection";
  if (c.streamed) {
    const StreamedAnswer got = ReadStreamedAnswer(*reply);
    EXPECT_EQ(got.final_event(), "done") << reply->body;
    EXPECT_EQ(got.answer, c.answer);
  } else {
    EXPECT_EQ(PlainAnswer(*reply), c.answer) << reply->body;
  }
  const std::vector<noven::StoredMessage> rows = ServiceHistory(dir.path(), session);
  ASSERT_EQ(rows.size(), 2u) << "the answer was not stored";
  EXPECT_EQ(rows[1].Content, c.answer);
}

// A reply that is complete while its connection stays open. The service
// must act on what the body says ([DONE], or a whole JSON value, or a
// finish reason followed by a short grace) rather than wait for the body to
// end, which such an endpoint never does (the mock closes it after 30 s;
// the ask itself would wait 125 s).
TEST(HeldConnectionTest, CompleteReplyIsAnsweredWithoutWaitingForTheConnection) {
  ScriptedReply whole = ScriptedReply::Answer("Held, but whole.");
  whole.chunked = true;  // a content length would end the body by itself
  ScriptedReply done = ScriptedReply::Stream({"Held ", "after [DONE]."});
  ScriptedReply finished =
      ScriptedReply::Stream({"Held ", "after the finish."}, ScriptedReply::StreamEnd::kFinishOnly);
  const std::vector<HeldCase> cases = {
      {"whole JSON body, plain ask", false, whole, "Held, but whole."},
      {"[DONE], streamed ask", true, done, "Held after [DONE]."},
      {"finish_reason without [DONE], streamed ask", true, finished, "Held after the finish."},
  };

  TempDir dir;
  MockLlm llm;
  InstallSamplePrompts(dir.path());
  auto service = Service::StartServing(dir.path(), llm.url());
  int n = 0;
  for (const HeldCase& c : cases) {
    SCOPED_TRACE(c.name);
    AskThroughHeldConnection(dir, llm, *service, c, "held-" + std::to_string(++n));
  }
}

}  // namespace
}  // namespace noven_test
