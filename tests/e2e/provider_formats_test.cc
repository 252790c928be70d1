// Learners point the service at many chat-completions endpoints, and each
// bends the shape its own way: empty choices, comment lines, reasoning
// beside the content, content as a list of parts, errors inside a 200
// reply. Each of their replies (tests/fixtures/providers/) is served here
// to the real binary, and what the learner gets and what is stored is
// checked: an answer is the model's text and nothing else, and anything
// that is not a whole answer is a failure that stores nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/ask_probe.h"
#include "support/learner_answer.h"
#include "support/mock_llm.h"
#include "support/raw_http.h"
#include "support/service.h"
#include "support/temp_dir.h"

namespace noven_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kUpstreamFailure[] =
    R"({"status":"error","error_code":"upstream_error","message":"failed to request upstream model"})";

enum class Route { kPlain, kStreamed };

struct FormatCase {
  std::string provider;
  std::string name;
  std::string fixture;  // under tests/fixtures/providers/
  Route route;
  bool answered;  // 200 or a final done event, both rows stored; else 502 or error, none
  std::string answer;
};

std::string Fixture(const std::string& relative) {
  return ReadFile(std::string(NOVEN_FIXTURE_DIR) + "/providers/" + relative);
}

// The reply as the provider sends it. A stream goes out one event per
// chunk, so the service sees comments and empty-choice chunks arrive on
// their own; a whole body that opens with empty lines gets them one at a
// time, as a busy endpoint sends them before the JSON.
ScriptedReply AsSent(const std::string& body, Route route) {
  ScriptedReply reply;
  reply.body = body;
  if (route == Route::kStreamed) {
    reply.content_type = "text/event-stream";
    reply.chunked = true;
    reply.pieces = SplitEvents(body);
    return reply;
  }
  std::size_t at = 0;
  while (at < body.size() && body[at] == '\n') reply.pieces.emplace_back(1, body[at++]);
  if (!reply.pieces.empty()) {
    reply.pieces.push_back(body.substr(at));
    reply.chunked = true;
    reply.chunk_delay = milliseconds(20);
  }
  return reply;
}

class ProviderFormatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallSamplePrompts(dir_.path());
    service_ = Service::StartServing(dir_.path(), llm_.url());
  }

  // Serves `c`'s reply to the `n`th ask and checks what came of it.
  void Check(const FormatCase& c, int n) {
    const std::string body = Fixture(c.fixture);
    ASSERT_FALSE(body.empty()) << "fixture missing";
    const std::string session = "fmt-" + std::to_string(n);
    const std::string question = "Question " + std::to_string(n) + " about " + c.name;
    const std::size_t calls = llm_.requests().size();
    llm_.Enqueue(AsSent(body, c.route));

    const bool streamed = c.route == Route::kStreamed;
    auto reply = HttpExchange(service_->port(),
                              BuildRequest("POST", streamed ? kAskStreamPath : kAskPath,
                                           AskRequestBody(session, question)),
                              seconds(30));
    ASSERT_TRUE(reply.has_value()) << "no response";
    ASSERT_EQ(llm_.requests().size(), calls + 1);
    EXPECT_EQ(llm_.requests().back().body.find(R"("stream":true)") != std::string::npos, streamed)
        << "the route asked for the other kind of reply";

    if (!streamed) {
      if (c.answered) {
        EXPECT_EQ(reply->status, 200) << reply->body;
        EXPECT_EQ(PlainAnswer(*reply), c.answer) << reply->body;
      } else {
        EXPECT_EQ(reply->status, 502) << reply->body;
        EXPECT_EQ(reply->body, kUpstreamFailure);
      }
    } else {
      const StreamedAnswer got = ReadStreamedAnswer(*reply);
      EXPECT_EQ(got.problem, "");
      if (c.answered) {
        EXPECT_EQ(got.status, 200) << reply->body;
        EXPECT_EQ(got.final_event(), "done") << reply->body;
        EXPECT_EQ(got.answer, c.answer) << reply->body;
        EXPECT_EQ(got.deltas, c.answer) << "the pieces shown differ from the answer";
      } else if (got.event_names.empty()) {
        // Nothing was shown yet: the failure comes as the plain ask's.
        EXPECT_EQ(reply->status, 502) << reply->body;
        EXPECT_EQ(reply->body, kUpstreamFailure);
      } else {
        EXPECT_EQ(got.final_event(), "error") << reply->body;
        EXPECT_EQ(got.answer, "");
      }
    }

    const std::vector<noven::StoredMessage> rows = ServiceHistory(dir_.path(), session);
    if (c.answered) {
      ASSERT_EQ(rows.size(), 2u) << "the exchange was not stored";
      EXPECT_EQ(rows[0].Role, "user");
      EXPECT_EQ(rows[0].Content, question);
      EXPECT_EQ(rows[1].Role, "assistant");
      EXPECT_EQ(rows[1].Content, c.answer);
    } else {
      EXPECT_TRUE(rows.empty()) << "a failed reply was stored; last row: "
                                << (rows.empty() ? "" : rows.back().Content);
    }
  }

  TempDir dir_;
  MockLlm llm_;
  std::unique_ptr<Service> service_;
};

// Catches: a provider's extra or missing pieces (empty choices, comments,
// reasoning, parts lists) breaking an answer, reasoning leaking into the
// answer, and error objects, filter or resource stops, refusals, tool
// calls and cut streams being taken (and stored) as answers.
TEST_F(ProviderFormatsTest, EachProvidersReplyIsAnsweredOrFailedAsItMeans) {
  const Route P = Route::kPlain;
  const Route S = Route::kStreamed;
  const std::vector<FormatCase> cases = {
      {"openai", "plain answer", "openai/answer.json", P, true,
       "A loop runs its body again and again while its condition holds."},
      {"openai", "usage chunk with empty choices", "openai/usage-chunk.sse", S, true,
       "Recursion needs a base case."},
      {"openai", "refusal only", "openai/refusal.json", P, false, ""},
      {"openai", "refusal only, streamed", "openai/refusal.sse", S, false, ""},
      {"openai", "tool calls only", "openai/tool-calls.json", P, false, ""},
      {"openai", "tool calls only, streamed", "openai/tool-calls.sse", S, false, ""},
      {"openai", "content filter stop", "openai/content-filter.json", P, false, ""},
      {"openai", "content filter stop, streamed", "openai/content-filter.sse", S, false, ""},
      {"openai", "length stop", "openai/length.json", P, true,
       "A hash map stores each value under a key, and finding it again"},
      {"openai", "length stop, streamed", "openai/length.sse", S, true,
       "A stack is last in, first out"},
      {"openai", "error event mid-stream, no [DONE]", "openai/error-mid-stream.sse", S, false, ""},
      {"openai", "no finish reason, no [DONE]", "openai/cut-without-done.sse", S, false, ""},
      {"azure", "filter results in a whole reply", "azure/answer.json", P, true,
       "An array keeps its items next to each other in memory."},
      {"azure", "first chunk has empty choices", "azure/prompt-filter-first.sse", S, true,
       "A queue serves the oldest item first."},
      {"azure", "annotation chunks", "azure/annotations.sse", S, true,
       "Binary search halves the range each step."},
      {"azure", "filtered mid-stream", "azure/filtered.sse", S, false, ""},
      {"ollama", "plain answer", "ollama/answer.json", P, true,
       "A variable is a name that refers to a value."},
      {"ollama", "streamed answer", "ollama/answer.sse", S, true,
       "A function takes inputs and returns a result."},
      {"ollama", "reasoning deltas", "ollama/reasoning.sse", S, true,
       "Scope is where a name can be used."},
      {"llama.cpp", "reasoning_content and timings", "llamacpp/reasoning.json", P, true,
       "An interface lists what a type must be able to do."},
      {"llama.cpp", "reasoning deltas and pings", "llamacpp/reasoning.sse", S, true,
       "Each recursive call works on a smaller input."},
      {"vllm", "plain answer with null extras", "vllm/answer.json", P, true,
       "A set keeps each value at most once."},
      {"vllm", "error event then [DONE]", "vllm/error-then-done.sse", S, false, ""},
      {"openrouter", "processing comments", "openrouter/processing.sse", S, true,
       "A tree has one root."},
      {"openrouter", "error chunk with finish_reason error", "openrouter/error-chunk.sse", S, false,
       ""},
      {"openrouter", "whole reply with an error object", "openrouter/error.json", P, false, ""},
      {"deepseek", "blank lines before the body", "deepseek/blank-lines-first.json", P, true,
       "A linked list joins each node to the next one."},
      {"deepseek", "reasoning_content in a whole reply", "deepseek/reasoning.json", P, true,
       "A closure keeps the variables it was created with."},
      {"deepseek", "keep-alive comments and reasoning deltas", "deepseek/keep-alive.sse", S, true,
       "One = assigns; two compare."},
      {"deepseek", "insufficient system resource", "deepseek/insufficient-resource.json", P, false,
       ""},
      {"deepseek", "insufficient system resource, streamed", "deepseek/insufficient-resource.sse",
       S, false, ""},
      {"mistral", "parts list, thinking dropped", "mistral/thinking.json", P, true,
       "A list can change after it is made; a tuple cannot."},
      {"mistral", "parts lists in deltas", "mistral/thinking.sse", S, true,
       "Check where the loop starts and stops."},
      {"mistral", "thinking only", "mistral/thinking-only.json", P, false, ""},
      {"mistral", "thinking only, streamed", "mistral/thinking-only.sse", S, false, ""},
      {"mistral", "finish_reason error", "mistral/error-finish.json", P, false, ""},
      {"mistral", "finish_reason error, streamed", "mistral/error-finish.sse", S, false, ""},
  };

  int n = 0;
  for (const FormatCase& c : cases) {
    SCOPED_TRACE(c.provider + ": " + c.name + " (" + c.fixture + ")");
    Check(c, ++n);
  }
}

}  // namespace
}  // namespace noven_test
