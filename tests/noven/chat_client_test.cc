#include "noven/chat_client.h"
#include "noven/chat_reply.h"
#include "noven/upstream_refusal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/http_client.h"
#include "support/mock_llm.h"
#include "support/service.h"

namespace noven {
namespace {

using noven_test::MockLlm;
using noven_test::RecordedRequest;
using noven_test::ScriptedReply;
using platform::Context;
using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using Clock = std::chrono::steady_clock;

constexpr char kKey[] = "sk-live-4f9a ";  // the trailing space must survive
constexpr char kMissingConfig[] =
    "The Secret_Token_Key or Secret_Token_Url is not find in enviroment";
constexpr char kNoChoices[] = "empty choices returned form API";
constexpr char kRequestFailed[] = "The request failed,detail: ";
constexpr char kNotDone[] = "The request isn't do,detail: ";
constexpr char kNotDecoded[] = "The decoder isn't decoder,detail: ";

ScriptedReply Reply(int status, std::string body) {
  ScriptedReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

// A body that trickles in: reading it to the end takes many seconds.
ScriptedReply Slow(int status, std::string body, milliseconds chunk_delay) {
  ScriptedReply reply = Reply(status, std::move(body));
  reply.chunked = true;
  reply.chunk_size = 8;
  reply.chunk_delay = chunk_delay;
  return reply;
}

ScriptedReply Delayed(milliseconds delay) {
  ScriptedReply reply = ScriptedReply::Answer("late");
  reply.delay = delay;
  return reply;
}

std::string ReadFixture(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Sets the three variables for one test and puts the old values back.
class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { platform::http::GlobalClientInit(); }

  void SetUp() override {
    for (const char* name : kVariables) {
      const char* value = std::getenv(name);
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    Configure(kKey, mock_.url(), "test-model");
  }

  void TearDown() override {
    for (const auto& [name, value] : saved_) Set(name.c_str(), value);
  }

  static void Set(const char* name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }

  static void Configure(std::optional<std::string> key, std::optional<std::string> url,
                        std::optional<std::string> model) {
    Set("Secret_Token_Key", key);
    Set("Secret_Token_Url", url);
    Set("Secret_Token_Model", model);
  }

  platform::Result<std::string> Ask(milliseconds timeout = milliseconds(30000)) {
    auto ctx = Context::WithTimeout(Context::Background(), timeout);
    return AskLLM(*ctx, "S", "Q", {});
  }

  static constexpr const char* kVariables[] = {"Secret_Token_Key", "Secret_Token_Url",
                                               "Secret_Token_Model"};
  std::map<std::string, std::optional<std::string>> saved_;
  MockLlm mock_;
};

TEST_F(ClientTest, SendsTheConfiguredRequestByteForByte) {
  struct Case {
    const char* name;
    std::optional<std::string> model;
    std::string system;
    std::string question;
    std::vector<Message> data;
    std::string want_body;
  };
  const std::vector<Case> cases = {
      {"angle brackets escaped: 105 bytes",
       "m",
       "S",
       "Why <b>?",
       {},
       R"({"model":"m","messages":[{"role":"system","content":"S"},)"
       R"({"role":"user","content":"Why \u003cb\u003e?"}]})"},
      {"summary and turns between system and question, in order",
       "m",
       "sys",
       "next?",
       {{"user", "Session_Summary\nearlier talk"}, {"user", "q1"}, {"assistant", "a1"}},
       R"({"model":"m","messages":[{"role":"system","content":"sys"},)"
       R"({"role":"user","content":"Session_Summary\nearlier talk"},)"
       R"({"role":"user","content":"q1"},{"role":"assistant","content":"a1"},)"
       R"({"role":"user","content":"next?"}]})"},
      {"model unset is sent empty",
       std::nullopt,
       "",
       "",
       {},
       R"({"model":"","messages":[{"role":"system","content":""},)"
       R"({"role":"user","content":""}]})"},
      {"model empty is sent empty",
       "",
       "s",
       "q",
       {},
       R"({"model":"","messages":[{"role":"system","content":"s"},)"
       R"({"role":"user","content":"q"}]})"},
      {"Chinese raw, U+2028 and & escaped, slash and DEL raw",
       "m",
       "s",
       "为什么 a&b\xe2\x80\xa8/\x7f\t\"\\",
       {},
       "{\"model\":\"m\",\"messages\":[{\"role\":\"system\",\"content\":\"s\"},"
       "{\"role\":\"user\",\"content\":\"为什么 a\\u0026b\\u2028/\x7f\\t\\\"\\\\\"}]}"},
  };
  const std::string url = mock_.url() + "?api-version=2024-06-01";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(kKey, url, c.model);
    const std::size_t before = mock_.requests().size();
    auto ctx = Context::WithTimeout(Context::Background(), milliseconds(30000));
    auto answer = AskLLM(*ctx, c.system, c.question, c.data);
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, "ok");
    const std::vector<RecordedRequest> requests = mock_.requests();
    ASSERT_EQ(requests.size(), before + 1) << "exactly one request per call";
    const RecordedRequest& got = requests.back();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, "/v1/chat/completions?api-version=2024-06-01")
        << "the URL must be used exactly as configured";
    EXPECT_EQ(got.Header("Content-Type"), "application/json");
    EXPECT_THAT(got.raw, HasSubstr("\r\nAuthorization: Bearer sk-live-4f9a \r\n"))
        << "the key must be sent untrimmed after one space";
    EXPECT_EQ(got.Header("Content-Length"), std::to_string(got.body.size()));
    EXPECT_EQ(got.body, c.want_body);
  }
  EXPECT_EQ(mock_.requests().front().body.size(), 105u);
}

TEST_F(ClientTest, EveryFailureEndsInItsFixedMessage) {
  const std::string closed = std::to_string(noven_test::FreePort());
  const std::string answer = ScriptedReply::Answer("not for you").body;
  const milliseconds drip(3000);
  struct Case {
    const char* name;
    std::optional<std::string> key;
    std::optional<std::string> url;  // "" stays empty; "MOCK" is the mock's URL
    std::optional<ScriptedReply> reply;
    std::string want;  // exact, or the prefix when it ends in ": "
  };
  const std::vector<Case> cases = {
      {"key unset", std::nullopt, "MOCK", std::nullopt, kMissingConfig},
      {"key empty", "", "MOCK", std::nullopt, kMissingConfig},
      {"url unset", kKey, std::nullopt, std::nullopt, kMissingConfig},
      {"url empty", kKey, "", std::nullopt, kMissingConfig},
      {"URL that does not parse", kKey, "http://bad host/v1", std::nullopt, kRequestFailed},
      {"bad port with credentials", kKey, "http://al:pw-hidden@127.0.0.1:xyz/", std::nullopt,
       kRequestFailed},
      {"no scheme", kKey, "localhost/v1/chat", std::nullopt, kNotDone},
      {"unsupported scheme", kKey, "ftp://127.0.0.1:" + closed + "/", std::nullopt, kNotDone},
      {"unreachable with credentials", kKey, "http://al:pw-hidden@127.0.0.1:" + closed + "/v1",
       std::nullopt, kNotDone},
      {"dropped before the status", kKey, "MOCK",
       [] {
         ScriptedReply r;
         r.drop = ScriptedReply::Drop::kBeforeStatus;
         return r;
       }(),
       kNotDone},
      {"status 201, body not read", kKey, "MOCK", Slow(201, answer, drip),
       "API request failed with status code: 201"},
      {"status 404, body not read", kKey, "MOCK", Slow(404, answer, drip),
       "API request failed with status code: 404"},
      {"status 500, body not read", kKey, "MOCK", Slow(500, answer, drip),
       "API request failed with status code: 500"},
      {"HTML page", kKey, "MOCK", Reply(200, "<html><body>Bad gateway</body></html>"), kNotDecoded},
      {"empty body", kKey, "MOCK", Reply(200, ""), kNotDecoded},
      {"cut-off JSON", kKey, "MOCK", Reply(200, R"({"choices":[{"message":)"), kNotDecoded},
      {"top-level array", kKey, "MOCK", Reply(200, "[]"), kNotDecoded},
      {"choices not an array", kKey, "MOCK", Reply(200, R"({"choices":"x"})"), kNotDecoded},
      {"message not an object", kKey, "MOCK", Reply(200, R"({"choices":[{"message":"hi"}]})"),
       kNotDecoded},
      {"content a number", kKey, "MOCK",
       Reply(200, R"({"choices":[{"message":{"role":"assistant","content":5}}]})"), kNotDecoded},
      {"role a bool", kKey, "MOCK", Reply(200, R"({"choices":[{"message":{"role":true}}]})"),
       kNotDecoded},
      {"body cut in the middle", kKey, "MOCK",
       [&] {
         ScriptedReply r = Reply(200, answer);
         r.drop = ScriptedReply::Drop::kMidBody;
         return r;
       }(),
       kNotDecoded},
      {"empty choices", kKey, "MOCK", Reply(200, R"({"choices":[]})"), kNoChoices},
      {"choices null", kKey, "MOCK", Reply(200, R"({"choices":null,"id":"x"})"), kNoChoices},
      {"body null", kKey, "MOCK", Reply(200, "null"), kNoChoices},
      {"choices missing", kKey, "MOCK", Reply(200, R"({"object":"chat.completion"})"), kNoChoices},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(c.key, c.url == "MOCK" ? mock_.url() : c.url, "m");
    if (c.reply) mock_.Enqueue(*c.reply);
    const std::size_t before = mock_.requests().size();
    const auto started = Clock::now();

    auto result = Ask();

    ASSERT_FALSE(result) << "expected a failure, got the answer \"" << *result << "\"";
    const std::string& message = result.error().message();
    if (c.want.ends_with(": ")) {
      EXPECT_THAT(message, StartsWith(c.want));
      EXPECT_GT(message.size(), c.want.size()) << "the cause is missing";
    } else {
      EXPECT_EQ(message, c.want);
    }
    EXPECT_THAT(message, Not(HasSubstr("sk-live"))) << "the key leaked";
    EXPECT_THAT(message, Not(HasSubstr("pw-hidden"))) << "the URL's password leaked";
    EXPECT_LT(Clock::now() - started, milliseconds(8000)) << "the body of a refusal was read";
    if (c.want == kMissingConfig) {
      EXPECT_EQ(mock_.requests().size(), before) << "a request went out without configuration";
    }
  }
}

TEST_F(ClientTest, ReadsTheFirstChoiceLeniently) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"keys in another case", R"({"Choices":[{"MESSAGE":{"Role":"assistant","CONTENT":"hi"}}]})",
       "hi"},
      {"extra keys at every level",
       R"({"id":1,"x":{"choices":[]},"choices":[{"index":0,"logprobs":null,"extra":[1,{"a":[]}],)"
       R"("message":{"role":"assistant","tool_calls":[],"content":"deep","more":{"k":true}}}],)"
       R"("usage":{"total_tokens":3.5}})",
       "deep"},
      {"two choices: the first",
       R"({"choices":[{"message":{"content":"one"}},)"
       R"({"message":{"content":"two"}}]})",
       "one"},
      {"trailing bytes after the value", R"({"choices":[{"message":{"content":"t"}}]}<html>!)",
       "t"},
      {"content kept untrimmed and unescaped",
       R"({"choices":[{"message":{"content":"  \u4f60\n\"q\"\ud83d\ude00 "}}]})",
       "  你\n\"q\"\xf0\x9f\x98\x80 "},
      {"leading whitespace", "\r\n  {\"choices\":[{\"message\":{\"content\":\"w\"}}]}\n", "w"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mock_.Enqueue(Reply(200, c.body));
    auto answer = Ask();
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(*answer, c.want);
  }
}

// An answer without text is no answer: a tool call, a refusal or an empty
// content fails the call, naming what the endpoint said instead.
TEST_F(ClientTest, AnswerWithoutTextIsAFailure) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"first choice without message", R"({"choices":[{"index":0},{"message":{"content":"x"}}]})",
       "The answer has no text"},
      {"message without content", R"({"choices":[{"message":{"role":"assistant"}}]})",
       "The answer has no text"},
      {"content null", R"({"choices":[{"message":{"role":"assistant","content":null}}]})",
       "The answer has no text"},
      {"message null", R"({"choices":[{"message":null}]})", "The answer has no text"},
      {"empty content, stopped",
       R"({"choices":[{"message":{"content":""},"finish_reason":"stop"}]})",
       "The answer has no text,finish_reason: stop"},
      {"tool call",
       R"({"choices":[{"message":{"content":null,"tool_calls":[{"id":"c1"}]},)"
       R"("finish_reason":"tool_calls"}]})",
       "The answer has no text,finish_reason: tool_calls"},
      {"refusal only",
       R"({"choices":[{"message":{"content":null,"refusal":"I can't help with that."},)"
       R"("finish_reason":"stop"}]})",
       "The answer has no text,refusal: I can't help with that.,finish_reason: stop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mock_.Enqueue(Reply(200, c.body));
    auto answer = Ask();
    ASSERT_FALSE(answer) << "answered \"" << *answer << "\"";
    EXPECT_EQ(answer.error().message(), c.want);
  }
}

// The bound holds while the reply is read: a longer answer fails without
// the rest of it being kept.
TEST_F(ClientTest, AnswerLongerThanTheBoundIsAFailure) {
  const std::vector<Message> none;
  for (std::size_t size : {std::size_t{1000}, std::size_t{1001}, std::size_t{200000}}) {
    SCOPED_TRACE(size);
    mock_.Enqueue(ScriptedReply::Answer(std::string(size, 'a')));
    ChatCompletionsClient client({.maxAnswerBytes = 1000});
    auto answer = client.Complete(*Context::Background(), ModelCall{"S", "Q", none});
    if (size <= 1000) {
      ASSERT_TRUE(answer) << answer.error().message();
      EXPECT_EQ(answer->text.size(), size);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message(),
                std::string(kNotDecoded) + "string longer than 1000 bytes");
    }
  }
}

TEST_F(ClientTest, DecodesABodyThatArrivesInTinyPieces) {
  ScriptedReply reply = ScriptedReply::Answer("piece by piece, 逐字");
  reply.chunked = true;
  reply.chunk_size = 1;
  mock_.Enqueue(reply);
  auto answer = Ask();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "piece by piece, 逐字");
}

TEST_F(ClientTest, DecodesRealWorldBodies) {
  const std::map<std::string, std::optional<std::string>> want = {
      {"content-filter-annotations.json", "Which line runs first, and why?"},
      {"dashscope-compatible.json", "你觉得这里的递归什么时候停下来？"},
      {"local-runtime-with-timings.json",
       "What happens to the list when you call append inside the loop?"},
      {"openai-style.json", "你先想一想：循环结束的条件是什么？"},
      {"reasoning-content.json", "What do you expect `i` to be after the last iteration?"},
      {"self-hosted-inference-server.json", "试着把这个函数拆成两步，第一步应该返回什么？"},
      {"tool-call-null-content.json", ""},
      {"error-200-with-error-object.json", std::nullopt},
      {"error-invalid-key.json", std::nullopt},
      {"error-rate-limited.json", std::nullopt},
  };
  // Decoded, the tool call is the empty text; asked, it is no answer.
  const std::string kToolCall = "The answer has no text,finish_reason: tool_calls";
  const std::filesystem::path dir = std::filesystem::path(NOVEN_FIXTURE_DIR) / "chat-completions";
  std::size_t seen = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().extension() != ".json") continue;
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    ++seen;
    auto expected = want.find(name);
    ASSERT_NE(expected, want.end()) << "a fixture without an expected answer";
    const std::string body = ReadFixture(entry.path());
    ASSERT_FALSE(body.empty());

    ApiResponse whole;
    ASSERT_TRUE(DecodeApiResponse(body, whole)) << "the whole-body decoder refused it";

    mock_.Enqueue(Reply(200, body));
    auto answer = Ask();
    if (expected->second && expected->second->empty()) {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message(), kToolCall);
      ASSERT_FALSE(whole.Choices.empty());
      EXPECT_EQ(whole.Choices[0].Message.Content, "");
    } else if (expected->second) {
      ASSERT_TRUE(answer) << answer.error().message();
      EXPECT_EQ(*answer, *expected->second);
      ASSERT_FALSE(whole.Choices.empty());
      EXPECT_EQ(whole.Choices[0].Message.Content, *expected->second);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error().message(), kNoChoices);
      EXPECT_TRUE(whole.Choices.empty());
    }
  }
  EXPECT_EQ(seen, want.size()) << "fixtures missing from the directory";
}

TEST_F(ClientTest, TheDeadlineEndsTheCallWhereverItIs) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    milliseconds timeout;
    const char* want_prefix;
  };
  const std::vector<Case> cases = {
      {"waiting for the status", Delayed(milliseconds(10000)), milliseconds(400), kNotDone},
      {"reading a slow body", Slow(200, ScriptedReply::Answer("slow").body, milliseconds(300)),
       milliseconds(800), kNotDecoded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mock_.Enqueue(c.reply);
    const std::size_t closed_before = [&] {
      std::size_t n = 0;
      while (mock_.WaitForClosedConnections(n + 1, milliseconds(0))) ++n;
      return n;
    }();
    auto result = Ask(c.timeout);
    ASSERT_FALSE(result) << "the deadline passed, yet an answer came: " << *result;
    EXPECT_THAT(result.error().message(), StartsWith(c.want_prefix));
    EXPECT_TRUE(mock_.WaitForClosedConnections(closed_before + 1, milliseconds(5000)))
        << "the response was not closed";
  }
}

TEST_F(ClientTest, ReusesOneUpstreamConnectionAcrossCalls) {
  ScriptedReply with_newline = ScriptedReply::Answer("first");
  with_newline.body += "\n";
  mock_.Enqueue(with_newline);
  mock_.Enqueue(ScriptedReply::Answer("second"));
  auto first = Ask();
  auto second = Ask();
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*first, "first");
  EXPECT_EQ(*second, "second");
  EXPECT_EQ(mock_.connections_accepted(), 1u) << "each call opened a new connection";
}

TEST_F(ClientTest, ConcurrentCallsEachGetTheirOwnAnswer) {
  // The mock answers with the request body, so an answer shows which
  // question it belongs to.
  mock_.SetResponder(
      [](const RecordedRequest& request) { return ScriptedReply::Answer(request.body); });
  constexpr int kThreads = 8;
  constexpr int kCallsEach = 5;
  std::vector<std::vector<std::string>> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kCallsEach; ++i) {
        const std::string question = "question " + std::to_string(t) + "." + std::to_string(i);
        auto ctx = Context::WithTimeout(Context::Background(), milliseconds(30000));
        auto answer = AskLLM(*ctx, "S", question, {});
        if (!answer) {
          failures[t].push_back(answer.error().message());
        } else if (answer->find("\"" + question + "\"") == std::string::npos) {
          failures[t].push_back(question + " answered with " + *answer);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_THAT(failures[t], ::testing::IsEmpty()) << "thread " << t;
  }
  EXPECT_EQ(mock_.requests().size(), std::size_t{kThreads * kCallsEach});
  EXPECT_LE(mock_.connections_accepted(), std::size_t{kThreads})
      << "idle connections were not reused";
}

TEST_F(ClientTest, ReadsTheEnvironmentAtEveryCall) {
  MockLlm other;
  Configure("k1", mock_.url(), "model-a");
  ASSERT_TRUE(Ask());
  Configure("k2", other.url(), "model-b");
  ASSERT_TRUE(Ask());
  ASSERT_EQ(mock_.requests().size(), 1u);
  ASSERT_EQ(other.requests().size(), 1u) << "the changed URL was not used";
  EXPECT_EQ(other.requests()[0].Header("Authorization"), "Bearer k2");
  EXPECT_THAT(other.requests()[0].body, StartsWith(R"({"model":"model-b",)"));
}

}  // namespace
}  // namespace noven

// ---------------------------------------------------------------------------
// Streamed calls

namespace noven {
namespace {

// Collects the pieces a streamed call hands over, as they come.
class Pieces : public AnswerSink {
 public:
  void OnDelta(std::string_view piece) override {
    std::lock_guard lock(mu_);
    pieces_.emplace_back(piece);
    arrived_.notify_all();
  }
  bool WaitFor(std::size_t n, milliseconds timeout) {
    std::unique_lock lock(mu_);
    return arrived_.wait_for(lock, timeout, [&] { return pieces_.size() >= n; });
  }
  std::vector<std::string> got() {
    std::lock_guard lock(mu_);
    return pieces_;
  }

 private:
  std::mutex mu_;
  std::condition_variable arrived_;
  std::vector<std::string> pieces_;
};

class StreamTest : public ClientTest {
 protected:
  platform::Result<ModelAnswer> Stream(Pieces& pieces, std::size_t maxAnswerBytes = 1 << 20) {
    const std::vector<Message> none;
    ChatCompletionsClient client({.maxAnswerBytes = maxAnswerBytes});
    return client.Stream(*Context::Background(), ModelCall{"S", "Q", none}, pieces);
  }
};

TEST_F(StreamTest, PiecesArriveInOrderBeforeTheReplyEnds) {
  ScriptedReply reply = ScriptedReply::Stream({"Think ", "about ", "the base case."});
  Pieces pieces;
  bool seen_before_end = false;
  // The closing pieces are held back until the first two have been handed on.
  reply.before_piece = [&](std::size_t i) {
    if (i == 3) seen_before_end = pieces.WaitFor(2, std::chrono::seconds(10));
  };
  mock_.Enqueue(reply);

  auto answer = Stream(pieces);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_TRUE(seen_before_end) << "no piece was handed on before the stream ended";
  EXPECT_EQ(pieces.got(), (std::vector<std::string>{"Think ", "about ", "the base case."}));
  EXPECT_EQ(answer->text, "Think about the base case.");
  EXPECT_EQ(answer->finishReason, "stop");
  ASSERT_EQ(mock_.requests().size(), 1u);
  EXPECT_THAT(mock_.requests()[0].body, HasSubstr(R"(}],"stream":true})"));
}

TEST_F(StreamTest, UsageIsAskedForOnlyWhenTheOperatorSaysSo) {
  const std::vector<Message> none;
  for (bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "asked" : "not asked");
    ChatCompletionsClient client({.streamUsage = asked});
    Pieces pieces;
    mock_.Enqueue(ScriptedReply::Stream({"a"}));
    ASSERT_TRUE(client.Stream(*Context::Background(), ModelCall{"S", "Q", none}, pieces));
    mock_.Enqueue(ScriptedReply::Answer("b"));
    ASSERT_TRUE(client.Complete(*Context::Background(), ModelCall{"S", "Q", none}));
    const std::vector<RecordedRequest> sent = mock_.requests();
    ASSERT_GE(sent.size(), 2u);
    const std::string& streamed = sent[sent.size() - 2].body;
    const std::string& whole = sent.back().body;
    EXPECT_EQ(streamed.ends_with(R"("stream":true,"stream_options":{"include_usage":true}})"),
              asked)
        << streamed;
    EXPECT_THAT(whole, Not(HasSubstr("stream_options"))) << "a plain call asked for stream usage";
  }
}

TEST_F(StreamTest, HowAStreamEndsDecidesWhetherItIsAnAnswer) {
  using End = ScriptedReply::StreamEnd;
  struct Case {
    const char* name;
    ScriptedReply reply;
    std::string want_text;   // "" when the call must fail
    std::string want_error;  // the failure's text
  };
  ScriptedReply whole = ScriptedReply::Answer("all at once");
  ScriptedReply cut_mid_event = ScriptedReply::Stream({"a", "b"}, End::kCut);
  cut_mid_event.pieces.push_back(R"(data: {"choices":[{"delta":{"content":"c)");
  ScriptedReply bad_json = ScriptedReply::Stream({"a"});
  bad_json.pieces.insert(bad_json.pieces.begin() + 1, "data: {not json}\n\n");
  ScriptedReply crlf;
  crlf.content_type = "text/event-stream";
  crlf.chunked = true;
  crlf.pieces = {": hello\r\n\r\ndata: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}\r",
                 "\n\r\ndata: [DONE]\r\n\r\n"};
  const std::vector<Case> cases = {
      {"[DONE]", ScriptedReply::Stream({"a", "b"}), "ab", ""},
      {"finish reason without [DONE]", ScriptedReply::Stream({"a", "b"}, End::kFinishOnly), "ab",
       ""},
      {"endpoint ignores stream", whole, "all at once", ""},
      {"CR LF line ends, comments, split line end", crlf, "x", ""},
      {"cut off", ScriptedReply::Stream({"a", "b"}, End::kCut), "",
       "The stream ended before the answer was complete"},
      {"cut off mid event", cut_mid_event, "", "The stream ended before the answer was complete"},
      {"no text", ScriptedReply::Stream({}), "", "The answer has no text,finish_reason: stop"},
      {"an event that is not JSON", bad_json, "", kNotDecoded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mock_.Enqueue(c.reply);
    Pieces pieces;
    auto answer = Stream(pieces);
    if (!c.want_text.empty()) {
      ASSERT_TRUE(answer) << answer.error().message();
      EXPECT_EQ(answer->text, c.want_text);
      std::string joined;
      for (const std::string& piece : pieces.got()) joined += piece;
      EXPECT_EQ(joined, c.want_text) << "the pieces do not add up to the answer";
    } else {
      ASSERT_FALSE(answer) << "answered \"" << answer->text << "\"";
      EXPECT_THAT(answer.error().message(), StartsWith(c.want_error));
    }
  }
}

// A raw event stream, one piece per event.
ScriptedReply Events(std::vector<std::string> pieces) {
  ScriptedReply reply;
  reply.content_type = "text/event-stream";
  reply.chunked = true;
  reply.pieces = std::move(pieces);
  return reply;
}

std::string Delta(const std::string& json_content, const std::string& finish = "null") {
  return R"(data: {"choices":[{"index":0,"delta":{"content":)" + json_content +
         R"(},"finish_reason":)" + finish + "}]}\n\n";
}

TEST_F(StreamTest, WhatThePiecesSayDecidesWhetherTheStreamIsAnAnswer) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;
    std::string want_text;   // "" when the call must fail
    std::string want_error;  // the failure's start
  };
  const std::string done = "data: [DONE]\n\n";
  const std::vector<Case> cases = {
      {"an error event, then [DONE]",
       {Delta(R"("Par")"), R"(data: {"error":{"message":"engine died","code":500}})" "\n\n", done},
       "",
       "The answer carried an error,detail: engine died"},
      {"an error event and nothing after it",
       {Delta(R"("Par")"), R"(data: {"error":{"message":"overloaded"}})" "\n\n"},
       "",
       "The answer carried an error,detail: overloaded"},
      {"an error chunk with finish reason error",
       {Delta(R"("Par")"),
        R"(data: {"error":{"message":"provider down"},"choices":[{"delta":{"content":""},"finish_reason":"error"}]})"
        "\n\n",
        done},
       "",
       "The answer carried an error,detail: provider down"},
      {"filtered mid-answer", {Delta(R"("Sure")"), Delta(R"("")", R"("content_filter")"), done}, "",
       "The answer was not finished,finish_reason: content_filter"},
      {"out of resources", {Delta(R"("")", R"("insufficient_system_resource")")}, "",
       "The answer was not finished,finish_reason: insufficient_system_resource"},
      {"content parts in deltas",
       {Delta(R"([{"type":"thinking","thinking":[{"type":"text","text":"hm"}]}])"),
        Delta(R"([{"type":"text","text":"Two "}])"), Delta(R"([{"type":"text","text":"parts"}])"),
        Delta(R"("")", R"("stop")"), done},
       "Two parts",
       ""},
      {"cut at the token limit", {Delta(R"("Hal")", R"("length")"), done}, "Hal", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mock_.Enqueue(Events(c.pieces));
    Pieces pieces;
    auto answer = Stream(pieces);
    if (!c.want_text.empty()) {
      ASSERT_TRUE(answer) << answer.error().message();
      EXPECT_EQ(answer->text, c.want_text);
    } else {
      ASSERT_FALSE(answer) << "answered \"" << answer->text << "\"";
      EXPECT_THAT(answer.error().message(), StartsWith(c.want_error));
    }
  }
}

TEST_F(StreamTest, KeepsAUsagePieceThatFollowsTheFinish) {
  mock_.Enqueue(Events({Delta(R"("Hi")"), Delta(R"("")", R"("stop")"),
                        R"(data: {"choices":[],"usage":{"prompt_tokens":9,"completion_tokens":2,"total_tokens":11}})"
                        "\n\n",
                        "data: [DONE]\n\n"}));
  Pieces pieces;
  auto answer = Stream(pieces);
  ASSERT_TRUE(answer) << answer.error().message();
  ASSERT_TRUE(answer->usage.has_value()) << "the usage piece after the finish was dropped";
  EXPECT_EQ(*answer->usage, (Usage{9, 2, 11}));
}

// An endpoint that has said all it will but keeps its connection open must
// not hold the answer back: the call ends at [DONE], at the end of a whole
// reply, or a short grace after a finish reason. The rest of each body is
// held back until the test lets it go, well past the bound checked here.
TEST_F(ClientTest, TheAnswerEndsWithoutWaitingForTheConnectionToClose) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    bool stream;
  };
  std::vector<Case> cases = {
      {"[DONE]", Events({Delta(R"("a")"), Delta(R"("")", R"("stop")"), "data: [DONE]\n\n"}),
       true},
      {"a finish reason without [DONE]", Events({Delta(R"("a")"), Delta(R"("")", R"("stop")")}),
       true},
      {"a whole reply", ScriptedReply::Answer("a"), false},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    if (c.reply.pieces.empty()) {
      c.reply.chunked = true;
      c.reply.pieces = {c.reply.body};
    }
    // A last piece that never matters: a comment, or white space after JSON.
    c.reply.pieces.push_back(c.stream ? ": tail\n\n" : "\n");
    const std::size_t last = c.reply.pieces.size();
    c.reply.before_piece = [released, last](std::size_t i) {
      if (i == last) released.wait_for(std::chrono::seconds(60));
    };
    mock_.Enqueue(c.reply);

    const std::vector<Message> none;
    ChatCompletionsClient client;
    auto ctx = Context::WithTimeout(Context::Background(), std::chrono::seconds(60));
    Pieces pieces;
    const auto start = Clock::now();
    auto answer = c.stream ? client.Stream(*ctx, ModelCall{"S", "Q", none}, pieces)
                           : client.Complete(*ctx, ModelCall{"S", "Q", none});
    const auto took = Clock::now() - start;
    release.set_value();
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->text, "a");
    EXPECT_LT(took, std::chrono::seconds(6)) << "the call waited for the body's end";
  }
}

// A server that insists on alternating turns, as vLLM and strict chat
// templates do: it refuses two messages of one role in a row.
ScriptedReply StrictServer(const RecordedRequest& request) {
  const std::string body = request.body;
  for (const char* pair : {R"("role":"user","content")", R"("role":"assistant","content")"}) {
    const std::size_t first = body.find(pair);
    if (first == std::string::npos) continue;
    // The role of the message after each one of this role.
    for (std::size_t at = first; at != std::string::npos; at = body.find(pair, at + 1)) {
      const std::size_t next = body.find(R"({"role":")", at + 1);
      if (next != std::string::npos && body.compare(next + 1, std::string(pair).size(), pair) == 0) {
        return Reply(400,
                     R"({"object":"error","message":"Conversation roles must alternate user/assistant/user/assistant/...","type":"BadRequestError","param":null,"code":400})");
      }
    }
  }
  return ScriptedReply::Answer("alternating, thanks");
}

class RoleOrderTest : public ClientTest {
 protected:
  platform::Result<ModelAnswer> Ask(ChatCompletionsClient& client,
                                    const std::vector<Message>& earlier,
                                    UpstreamRefusal* refusal = nullptr) {
    ModelCall call{"S", "Q", earlier};
    call.refusal = refusal;
    return client.Complete(*Context::Background(), call);
  }
  const std::vector<Message> after_summary_ = {{"user", "summary"}, {"user", "q1"},
                                               {"assistant", "a1"}};
};

TEST_F(RoleOrderTest, ARefusedOrderIsSentOnceMoreJoinedAndJoinedFromThenOn) {
  mock_.SetResponder(StrictServer);
  ChatCompletionsClient client;
  auto answer = Ask(client, after_summary_);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->text, "alternating, thanks");
  ASSERT_EQ(mock_.requests().size(), 2u) << "the refused request was not sent again";
  EXPECT_THAT(mock_.requests()[1].body, HasSubstr(R"({"role":"user","content":"summary\n\nq1"})"));

  // The next call goes joined at once: no second refusal.
  answer = Ask(client, after_summary_);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(mock_.requests().size(), 3u) << "the client did not keep joining for this endpoint";

  // Turns that alternate already are sent as they are, and never twice.
  answer = Ask(client, {{"user", "q1"}, {"assistant", "a1"}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(mock_.requests().size(), 4u);
}

TEST_F(RoleOrderTest, OnlyARefusalOfTheOrderLeadsToAResend) {
  struct Case {
    const char* name;
    std::vector<ScriptedReply> replies;
    std::vector<Message> earlier;
    std::size_t want_requests;
    bool want_answer;
  };
  const std::vector<Case> cases = {
      {"a key that is refused is not sent twice", {Reply(401, R"({"error":"bad key"})")},
       after_summary_, 1, false},
      {"a busy endpoint is not asked twice", {Reply(429, "{}")}, after_summary_, 1, false},
      {"alternating turns refused are not resent", {Reply(400, "{}")},
       {{"user", "q1"}, {"assistant", "a1"}}, 1, false},
      {"a resend that also fails ends the call", {Reply(400, "{}"), Reply(500, "{}")},
       after_summary_, 2, false},
      {"422 counts as a refusal of the order", {Reply(422, "{}"), ScriptedReply::Answer("ok")},
       after_summary_, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MockLlm mock;
    Configure(kKey, mock.url(), "m");
    for (const ScriptedReply& reply : c.replies) mock.Enqueue(reply);
    ChatCompletionsClient client;
    auto answer = Ask(client, c.earlier);
    EXPECT_EQ(answer.has_value(), c.want_answer);
    EXPECT_EQ(mock.requests().size(), c.want_requests);
    // A failed resend teaches nothing: the next call starts in the given order.
    if (!c.want_answer && c.want_requests == 2) {
      mock.Enqueue(ScriptedReply::Answer("ok"));
      ASSERT_TRUE(Ask(client, c.earlier));
      EXPECT_THAT(mock.requests().back().body, HasSubstr(R"("content":"summary"},{"role":"user")"));
    }
  }
}

TEST_F(RoleOrderTest, TheSettingJoinsFromTheFirstRequest) {
  mock_.SetResponder(StrictServer);
  ChatCompletionsClient client({.joinRoles = true});
  auto answer = Ask(client, after_summary_);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(mock_.requests().size(), 1u) << "a joined request was refused first";
}

TEST_F(RoleOrderTest, ARefusalTellsItsStatusReasonAndRoles) {
  mock_.Enqueue(Reply(401, R"({"error":{"message":"Incorrect API key provided: sk-live-4f9a"}})"));
  ChatCompletionsClient client;
  UpstreamRefusal refusal;
  ASSERT_FALSE(Ask(client, {{"user", "q1"}, {"assistant", "a1"}}, &refusal));
  EXPECT_EQ(refusal.status, 401);
  EXPECT_EQ(refusal.reason, "Incorrect API key provided: ************")
      << "the key echoed by the provider was not masked";
  EXPECT_EQ(refusal.roles, "s,u,a,u");

  // A refused body that never ends still lets the call end.
  ScriptedReply endless = Slow(400, std::string(100000, ' '), milliseconds(200));
  mock_.Enqueue(endless);
  const auto start = Clock::now();
  ASSERT_FALSE(Ask(client, {}));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(20)) << "waited for the refused body";
}

TEST_F(StreamTest, AnswerPastTheBoundFailsMidStream) {
  mock_.Enqueue(ScriptedReply::Stream({std::string(600, 'a'), std::string(600, 'b')}));
  Pieces pieces;
  auto answer = Stream(pieces, /*maxAnswerBytes=*/1000);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message(), std::string(kNotDecoded) + "string longer than 400 bytes");
  EXPECT_EQ(pieces.got().size(), 1u) << "the piece past the bound was handed on";
}

}  // namespace
}  // namespace noven
