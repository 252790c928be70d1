// The ask route end to end: the real binary, a real database and event log,
// and the tests' own chat-completions endpoint.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "noven/chat_client.h"
#include "noven/context.h"
#include "noven/sqlite_store.h"
#include "platform/json_writer.h"
#include "support/mock_llm.h"
#include "support/raw_http.h"
#include "support/service.h"
#include "support/temp_dir.h"

namespace noven_test {
namespace {

using noven::Message;
using noven::Payload;
using noven::StoredMessage;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Drives asks over HTTP and checks them from several sides: the response, the request bodies the
// mock endpoint recorded, the rows read through the test's own store handle, and the service's
// output and logs. Expected model requests are built with the program's own encoder and compared
// whole, so a change in prompt or message order shows. Queued replies are consumed in order, so a
// test that expects compression queues the summary before the answer. Recorded requests build up
// within a test, so checks count from a mark taken before the ask or look at the last entry.
constexpr char kAskPath[] = "/api/v1/pendrava/ask";

// Goes through the JSON writer, so the text is escaped as needed. An empty `skill` leaves the key
// out, and the service then uses its default skill.
std::string AskBody(const std::string& session, const std::string& question,
                    const std::string& skill = "") {
  platform::json::Writer w;
  w.BeginObject().Key("session_id").String(session).Key("question").String(question);
  if (!skill.empty()) w.Key("skill").String(skill);
  return w.EndObject().Take();
}

// `answer_json` must already be JSON, quotes and escapes included, so that a case can pin how the
// service escapes an answer. The body ends in a line feed, unlike the error bodies expected below.
std::string OkBody(const std::string& session, const std::string& answer_json) {
  std::string body = R"({"status":"ok","session_id":")" + session + "\"";
  if (!answer_json.empty()) body += R"(,"answer":)" + answer_json;
  return body + "}\n";
}

class AskTest : public ::testing::Test {
 protected:
  // The prompts must be in place before the service starts. The store is opened once the service
  // is up, which gives the tests their own handle on the same data.
  void SetUp() override {
    InstallSamplePrompts(dir_.path());
    service_ = Service::StartServing(dir_.path(), llm_.url());
    db_ = noven_test::OpenServiceStore(dir_.path());
  }

  std::optional<HttpReply> Post(const std::string& body) {
    return HttpExchange(service_->port(), BuildRequest("POST", kAskPath, body), seconds(60));
  }
  std::optional<HttpReply> Ask(const std::string& session, const std::string& question) {
    return Post(AskBody(session, question));
  }

  // Reads through the test's own handle, so it shows what the service really stored, not what it
  // may hold in memory.
  std::vector<StoredMessage> History(const std::string& session) {
    return db_->LoadMessagesWithID(session).value();
  }
  std::string Log() { return ReadFile(dir_.Child("data/noven.log")); }

  // The system prompt the service builds from the sample prompt files.
  std::string SystemPrompt() {
    // Asks that name no skill get code_learn, so its file sits between the other two. The joining
    // line feeds come on top of whatever the files end with; one more or less would break the
    // comparison of request bodies.
    return ReadFile(dir_.Child("prompts/system.md")) + "\n" +
           ReadFile(dir_.Child("prompts/skills/code_learn.md")) + "\n" +
           ReadFile(dir_.Child("prompts/memory.md"));
  }

  // The body the endpoint should receive for an answer call.
  std::string AnswerCall(const std::vector<Message>& context, const std::string& question) {
    // The system prompt comes first, then the remembered turns from oldest to newest, then the new
    // question. `context` must not hold that question already, or it would appear twice.
    Payload p{"test-model", {{"system", SystemPrompt()}}};
    p.Messages.insert(p.Messages.end(), context.begin(), context.end());
    p.Messages.push_back({"user", question});
    return noven::EncodePayload(p);
  }

  // Stores `count` alternating messages of `size` bytes directly.
  std::vector<StoredMessage> Prefill(const std::string& session, int count, std::size_t size) {
    for (int i = 0; i < count; ++i) {
      // The filler is longer than needed and resize cuts it to the exact size: for i = 0 and size
      // 2500, "m0" plus 2500 dots is 2502 bytes, cut to 2500. The number in front keeps the
      // messages distinct, so a swapped or dropped one shows.
      std::string content = "m" + std::to_string(i) + std::string(size, '.');
      content.resize(size);
      EXPECT_TRUE(db_->SaveMessage(session, i % 2 ? "assistant" : "user", content));
    }
    // Read back and not assembled here, because the store assigns the ids and the compression test
    // needs them.
    return History(session);
  }

  // Destroyed in reverse order: the store handle closes first, then the service goes, then the
  // endpoint, and the directory they used last.
  TempDir dir_;
  MockLlm llm_;
  std::unique_ptr<Service> service_;
  std::unique_ptr<noven::Store> db_;
};

TEST_F(AskTest, EveryResponseRow) {
  struct Case {
    std::string name;
    std::string method;
    std::string body;
    // No value means the case must be settled without a model call.
    std::optional<ScriptedReply> reply;
    int status;
    std::string want_body;
  };
  ScriptedReply upstream_500;
  upstream_500.status = 500;
  upstream_500.body = R"({"error":"boom"})";
  const std::vector<Case> cases = {
      {"wrong method", "PUT", "", std::nullopt, 405, R"({"error":"The method not allowed"})"},
      {"undecodable", "POST", "{", std::nullopt, 400,
       R"({"status":"error","error_code":"invalid_request","message":"invalid json format"})"},
      {"invalid", "POST", AskBody(std::string(257, 'a'), "q"), std::nullopt, 400,
       R"({"status":"error","error_code":"invalid_request","error":"The sessionid is too long"})"},
      {"no such skill", "POST", AskBody("s", "q", "nope"), std::nullopt, 500,
       R"({"status":"error","error_code":"internal_error","message":"failed to build system prompt"})"},
      {"skill too long for a file name", "POST", AskBody("s", "q", std::string(1000, 'k')),
       std::nullopt, 500,
       R"({"status":"error","error_code":"internal_error","message":"failed to build system prompt"})"},
      {"upstream error", "POST", AskBody("s", "q"), upstream_500, 502,
       R"({"status":"error","error_code":"upstream_error","message":"failed to request upstream model"})"},
      {"answered", "POST", AskBody("s", "Why?"), ScriptedReply::Answer("Because <b>\n"), 200,
       OkBody("s", R"("Because \u003cb\u003e\n")")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t calls = llm_.requests().size();
    if (c.reply) llm_.Enqueue(*c.reply);
    auto reply = HttpExchange(service_->port(), BuildRequest(c.method, kAskPath, c.body));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.want_body);
    EXPECT_EQ(reply->Header("Content-Type"), "application/json");
    EXPECT_EQ(llm_.requests().size() - calls, c.reply ? 1u : 0u);
  }
  EXPECT_EQ(service_->Stdout().substr(service_->Stdout().find("The AskLLM error:")),
            "The AskLLM error:\nAPI request failed with status code: 500")
      << "the model failure is printed once, without a line feed at the end";
  // Several cases share session s, so two rows here mean that the refused skills and the upstream
  // 500 left nothing behind.
  std::vector<StoredMessage> stored = History("s");
  ASSERT_EQ(stored.size(), 2u) << "only the answered ask is stored";
  EXPECT_EQ(stored[0].Role, "user");
  EXPECT_EQ(stored[0].Content, "Why?");
  EXPECT_EQ(stored[1].Role, "assistant");
  EXPECT_EQ(stored[1].Content, "Because <b>\n");
}

TEST_F(AskTest, BodyLimit) {
  struct Case {
    std::string name;
    std::string body;
    int status;
    bool closes;
  };
  const std::string head = R"({"session_id":"lim","question":"q","pad":")";
  // The 2 is the closing quote and brace, so head, padding and close come to exactly 65536 bytes.
  // The unknown key pad has to be tolerated for this case to pass.
  const std::string exact = head + std::string(65536 - head.size() - 2, 'x') + "\"}";
  const std::string small = AskBody("lim", "q");
  // The 43 is the fixed text: 32 bytes before the question, 9 between it and the padding, 2 to
  // close. That leaves 957 bytes of padding and 60000 in total, under the body limit, so the
  // refusal must come from the length of the question itself.
  const std::string long_question = R"({"session_id":"lim","question":")" +
                                    std::string(59000, 'q') + R"(","pad":")" +
                                    std::string(60000 - 59000 - 43, 'p') + "\"}";
  // The object alone is 34 + 69000 = 69034 bytes, so the limit is reached before it closes. The
  // case built from `small` is the contrast: its object ends early, and the 100000 bytes behind it
  // do not get it refused although the body is past 65536.
  const std::string over = AskBody("lim", std::string(69000, 'q')) + std::string(1000, ' ');
  // No reply is queued for the two accepted cases; they use the answer the mock gives by itself.
  const std::vector<Case> cases = {
      {"exactly 65536 bytes", exact, 200, false},
      {"small object then 100000 bytes", small + std::string(100000, '#'), 200, false},
      {"60000 bytes with a 59000-byte question", long_question, 400, false},
      {"70000 bytes", over, 413, true},
  };
  ASSERT_EQ(exact.size(), 65536u);
  ASSERT_EQ(long_question.size(), 60000u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The connection is held open by hand, because the test is about whether it survives the
    // response.
    auto conn = RawConnection::Connect(service_->port());
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->Send(BuildRequest("POST", kAskPath, c.body)));
    auto reply = conn->ReadResponse(seconds(30));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status) << reply->body;
    if (c.status == 400) {
      EXPECT_EQ(
          reply->body,
          R"({"status":"error","error_code":"invalid_request","error":"The question is too long"})");
    }
    if (c.closes) {
      EXPECT_EQ(
          reply->body,
          R"({"status":"error","error_code":"payload_too_large","message":"request body limit is 64kb"})");
      EXPECT_EQ(reply->Header("Connection"), "close");
      EXPECT_TRUE(conn->WaitClosed(seconds(5))) << "the connection must close after a 413";
    } else {
      // The connection stays usable.
      ASSERT_TRUE(conn->Send(BuildRequest("GET", "/healthz")));
      // A proper reply here also shows that leftover body bytes, such as the 100000 '#'
      // characters, were not taken for the start of this request.
      auto next = conn->ReadResponse(seconds(10));
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(next->status, 200);
    }
  }
}

TEST_F(AskTest, ConversationIsRememberedAcrossAsks) {
  const std::vector<std::string> questions = {"What is a loop?", "And a while loop?",
                                              "循环和递归有什么区别？"};
  std::vector<Message> expected_context;
  for (std::size_t i = 0; i < questions.size(); ++i) {
    SCOPED_TRACE(questions[i]);
    std::string answer = "answer " + std::to_string(i);
    llm_.Enqueue(ScriptedReply::Answer(answer));
    auto reply = Ask("conv", questions[i]);
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, OkBody("conv", "\"" + answer + "\""));
    // Compared before the new pair is added, since the context covers earlier asks and the
    // question is passed separately. By the third ask, four earlier messages stand between the
    // system prompt and the question.
    EXPECT_EQ(llm_.requests().back().body, AnswerCall(expected_context, questions[i]));
    expected_context.push_back({"user", questions[i]});
    expected_context.push_back({"assistant", answer});
  }
  EXPECT_EQ(noven::storedToMessages(History("conv")), expected_context);
}

// Asks with a question sized so that the estimate comes to `estimate`.
std::string QuestionFor(std::size_t estimate, const std::string& system,
                        const std::vector<StoredMessage>& stored) {
  // The estimate counts bytes: the system prompt, role and content of the stored messages, and the
  // question without its role. Nine 2500-byte messages give 22500 + 5 * 4 for "user" + 4 * 9 for
  // "assistant" = 22556, so an estimate of 30720 leaves 8164 bytes less the system prompt. The sum
  // must not exceed `estimate`, or the unsigned subtraction wraps.
  std::size_t used = system.size();
  for (const StoredMessage& m : stored) used += m.Role.size() + m.Content.size();
  return std::string(estimate - used, '?');
}

TEST_F(AskTest, CompressionStartsAtTheBudgetWithMoreThanEightMessages) {
  struct Case {
    std::string session;
    int stored;
    std::size_t estimate;
    bool compress;
  };
  // Compression needs both an estimate of at least 30720 and more than eight messages. One byte
  // less, or one message fewer at the same estimate, and the history goes out whole.
  const std::vector<Case> cases = {
      {"under", 9, 30719, false},
      {"at", 9, 30720, true},
      {"eight", 8, 30720, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session);
    std::vector<StoredMessage> all = Prefill(c.session, c.stored, 2500);
    std::string question = QuestionFor(c.estimate, SystemPrompt(), all);
    // Checks the set-up, not the service. The row with eight messages is the tight one: they come
    // to 20052 bytes, so the sample system prompt must have at least 2476 for the question to fit.
    ASSERT_LE(question.size(), 8192u);
    std::size_t calls = llm_.requests().size();
    // Must be queued ahead of the answer, because the compression call reaches the endpoint first.
    if (c.compress) llm_.Enqueue(ScriptedReply::Answer("the summary"));
    llm_.Enqueue(ScriptedReply::Answer("the answer"));

    auto reply = Ask(c.session, question);
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->status, 200) << reply->body;
    std::vector<noven_test::RecordedRequest> got = llm_.requests();
    ASSERT_EQ(got.size() - calls, c.compress ? 2u : 1u);

    if (!c.compress) {
      EXPECT_EQ(got.back().body, AnswerCall(noven::storedToMessages(all), question));
      EXPECT_EQ(db_->LoadSummary(c.session).value().SummaryText, "");
      continue;
    }
    // Nine stored messages less the eight kept as they are leaves one to fold into the summary.
    std::vector<StoredMessage> oldest(all.begin(), all.begin() + 1);
    Payload compression{"test-model",
                        {{"system", std::string(noven::CompressorInstructions)},
                         {"user", noven::buildCompressMaterial(oldest)}}};
    // `calls` was taken before the ask, so it is the index of this ask's first request, the
    // compression; the last request is the answer call.
    EXPECT_EQ(got[calls].body, noven::EncodePayload(compression));

    // The summary stands in for the oldest message as a user turn, and the eight recent messages
    // follow unchanged.
    std::vector<Message> rebuilt = {{"user", "Session_Summary\nthe summary"}};
    for (std::size_t i = 1; i < all.size(); ++i) rebuilt.push_back({all[i].Role, all[i].Content});
    EXPECT_EQ(got.back().body, AnswerCall(rebuilt, question));
    // The summary is saved with the id of the message folded into it, which ties it to the part of
    // the history it covers.
    EXPECT_EQ(db_->LoadSummary(c.session).value(),
              (noven::SessionSummary{c.session, "the summary", all[0].ID}));
    EXPECT_NE(Log().find(" level=INFO msg=context_compress session=at estimated_size=30720 "
                         "history_count=9 to_compress_count=1 recent_count=8 ok=true\n"),
              std::string::npos)
        << Log();
  }
}

TEST_F(AskTest, FailedCompressionGoesOnUncompressed) {
  // Ten times 3500 is 35000 bytes of content, past the budget before the prompt and the question
  // are added. Ten less the eight kept leaves two to compress, as the log record must say.
  std::vector<StoredMessage> all = Prefill("fail", 10, 3500);
  ScriptedReply refused;
  refused.status = 503;
  // This 503 goes to the compression call and the next reply to the answer call, which must then
  // carry the ten messages uncompressed.
  llm_.Enqueue(refused);
  llm_.Enqueue(ScriptedReply::Answer("still answered"));

  auto reply = Ask("fail", "q");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(llm_.requests().back().body, AnswerCall(noven::storedToMessages(all), "q"));
  // The record is searched for in two pieces because the number between them depends on the size
  // of the sample prompts.
  EXPECT_NE(Log().find("msg=context_compress session=fail estimated_size="), std::string::npos);
  EXPECT_NE(Log().find(" history_count=10 to_comporess_count=2 recent_count=8 ok=false "
                       "err=compress_failed\n"),
            std::string::npos)
      << Log();
  // The ten prefilled rows and the new exchange: a failed compression removes nothing.
  EXPECT_EQ(History("fail").size(), 12u);
}

// An empty answer is no answer: the learner is told the model failed, and
// neither half of the exchange is stored (so the next context never holds
// two questions in a row).
TEST_F(AskTest, EmptyAnswerIsAnUpstreamFailureAndNotStored) {
  llm_.Enqueue(ScriptedReply::Answer(""));
  auto reply = Ask("empty", "q");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 502);
  EXPECT_EQ(
      reply->body,
      R"({"status":"error","error_code":"upstream_error","message":"failed to request upstream model"})");
  EXPECT_TRUE(History("empty").empty());
  EXPECT_TRUE(service_->WaitForStdout(
      "The AskLLM error:\nThe answer has no text,finish_reason: stop", seconds(3)))
      << service_->Stdout();
}

TEST_F(AskTest, ConcurrentAsksOfOneSessionAllSucceed) {
  ScriptedReply slow = ScriptedReply::Answer("a");
  // The delay makes the two asks overlap inside the service; without it, one could finish before
  // the other begins.
  slow.delay = milliseconds(300);
  llm_.SetResponder([slow](const RecordedRequest&) { return slow; });
  std::vector<std::future<std::optional<HttpReply>>> asks;
  for (int i = 0; i < 2; ++i) {
    // The explicit policy matters: under the default one, an ask could be put off until get() is
    // called, and the two would run one after the other.
    asks.push_back(
        std::async(std::launch::async, [this, i] { return Ask("same", "q" + std::to_string(i)); }));
  }
  for (auto& a : asks) {
    auto reply = a.get();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
  }
  // Checks counts and not order, since nothing fixes how the rows of two overlapping asks
  // interleave.
  std::vector<StoredMessage> stored = History("same");
  ASSERT_EQ(stored.size(), 4u);
  int questions = 0;
  for (const StoredMessage& m : stored) questions += m.Role == "user" ? 1 : 0;
  EXPECT_EQ(questions, 2);
}

TEST_F(AskTest, ClientGoneCancelsTheModelCall) {
  ScriptedReply never = ScriptedReply::Answer("too late");
  // Far longer than the waits below, so a connection seen to close cannot be one whose reply
  // simply ended.
  never.delay = seconds(60);
  llm_.Enqueue(never);

  auto conn = RawConnection::Connect(service_->port());
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->Send(BuildRequest("POST", kAskPath, AskBody("gone", "q"))));
  // Has to come before the reset. A client that left before the model was called would leave no
  // upstream call to cancel.
  ASSERT_TRUE(llm_.WaitForRequests(1, seconds(10)));
  conn.reset();  // the learner closes the tab

  EXPECT_TRUE(llm_.WaitForClosedConnections(1, seconds(3)))
      << "the upstream call went on after the client left";
  EXPECT_TRUE(service_->WaitForStdout("The AskLLM error:\n", seconds(3)));
  EXPECT_TRUE(service_->WaitForStderr(
      "level=INFO msg=request method=POST path=/api/v1/pendrava/ask status=499 ", seconds(3)))
      << "a reader who left was logged as a failure:\n"
      << service_->Stderr();
  // Copied after the wait above has seen the request record, so its other fields can be searched
  // at once.
  const std::string err = service_->Stderr();
  EXPECT_NE(err.find(" session=gone model=cancelled "), std::string::npos) << err;
  EXPECT_NE(err.find(" client_gone=true request_id="), std::string::npos) << err;
  EXPECT_TRUE(History("gone").empty()) << "nothing is stored for a reader who left";
}

TEST_F(AskTest, StoreReadFailureIsAnInternalError) {
  auto* sqlite = dynamic_cast<noven::SqliteStore*>(db_.get());
  // The skip returns from the test, so `sqlite` is not null below.
  if (sqlite == nullptr) GTEST_SKIP() << "breaks the SQLite file itself";
  // Drops the table through the test's own connection while the service is running, so start-up
  // succeeds and the failure comes when the ask reads the history.
  ASSERT_TRUE(sqlite->pool().Acquire().value().Exec("DROP TABLE history"));
  auto reply = Ask("s", "q");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(
      reply->body,
      R"({"status":"error","error_code":"internal_error","message":"failed to build the context"})");
  // The context is built before the model is asked, so a failed read must cost no upstream call.
  EXPECT_TRUE(llm_.requests().empty());
}

}  // namespace
}  // namespace noven_test

namespace noven_test {
namespace {

// The ask deadline is fixed at 125 s, so this test waits that long.
TEST_F(AskTest, ModelSlowerThanTheDeadlineIsAGatewayTimeout) {
  ScriptedReply late = ScriptedReply::Answer("late");
  // 129 s lies between the service's 125 s deadline and this client's 140 s limit. A service that
  // missed its deadline would therefore show up as a late answer and not as a client that gave up.
  late.delay = seconds(129);
  llm_.Enqueue(late);
  auto start = std::chrono::steady_clock::now();
  auto reply = HttpExchange(service_->port(), BuildRequest("POST", kAskPath, AskBody("slow", "q")),
                            seconds(140));
  ASSERT_TRUE(reply.has_value()) << "no response before the write time-out";
  EXPECT_EQ(reply->status, 504);
  EXPECT_EQ(reply->body,
            R"({"status":"error","error_code":"llm_timeout","message":"upstream model time out"})");
  // One second of slack under the deadline, yet close enough to rule out a 504 that came early for
  // some other reason.
  EXPECT_GE(std::chrono::steady_clock::now() - start, seconds(124));
  EXPECT_EQ(service_->Stdout().find("The AskLLM error"), std::string::npos)
      << "a time-out is not printed";
  EXPECT_TRUE(History("slow").empty());
}

}  // namespace
}  // namespace noven_test
