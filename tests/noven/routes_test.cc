/*
 * Feeds requests to the ask, health, history, delete and page handlers and compares status, body,
 * headers, stored rows, printed text and metrics. Early tests call handlers directly with a
 * FakeBody and a background context; later ones go through the router that RegisterRoutes fills.
 * Most use in-memory fakes, but the upstream fixture joins a SQLite store and the chat client to a
 * mock model server. Those tests change the working directory, environment variables and captured
 * standard output, which belong to the whole process, so they must not run side by side in one
 * process.
 */
#include "noven/routes.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "noven/ask_wire.h"
#include "noven/chat_client.h"
#include "noven/metrics.h"
#include "noven/readiness.h"
#include "noven/request_notes.h"
#include "noven/sqlite_store.h"
#include "platform/cancellation.h"
#include "platform/file_server.h"
#include "platform/http/request_target.h"
#include "support/exposition.h"
#include "support/fake_http.h"
#include "support/fake_prompts.h"
#include "support/fake_store.h"
#include "support/mock_llm.h"
#include "support/scripted_model.h"
#include "support/service.h"
#include "support/temp_dir.h"

namespace noven {
namespace {

using platform::http::Request;
using platform::http::ResponseWriter;

// ---------------------------------------------------------------------------
// Validation

struct ValidationCase {
  std::string name;
  AskRequest request;
  std::string want_error;  // "" when the request may be served
};

// Several cases break two rules at once to pin the order of the checks: session id before
// question, and question before skill. For a session id the characters are tested before the
// length, which is why 300 bytes with a dot report illegal characters and not a long id. Messages
// are compared byte for byte.
TEST(ValidateAskRequestTest, ChecksInOrderWithByteLimits) {
  const std::string safe256(256, 'a');
  const std::string safe257(257, 'a');
  const std::string dotted300 = std::string(150, 'a') + "." + std::string(149, 'a');
  const std::string q8192(8192, 'q');
  const std::string q8193(8193, 'q');
  // The limit counts bytes, not characters. This character takes three bytes in UTF-8, so 2730 of
  // them make 8190 bytes and pass under 8192, while one more makes 8193 and is refused.
  std::string han2730, han2731;
  for (int i = 0; i < 2730; ++i) han2730 += "学";
  han2731 = han2730 + "学";

  const std::vector<ValidationCase> cases = {
      {"all empty", {"", "", ""}, "The sessionid is empty,please enter the sessionid"},
      {"empty question", {"s1", "", ""}, "The questionis empty,please enter question"},
      {"256 safe bytes", {safe256, "q", ""}, ""},
      {"257 safe bytes", {safe257, "q", ""}, "The sessionid is too long"},
      {"300 bytes with a dot", {dotted300, "q", ""}, "The sessionid have illegal chars"},
      {"space", {"a b", "q", ""}, "The sessionid have illegal chars"},
      {"dot", {"a.b", "q", ""}, "The sessionid have illegal chars"},
      {"slash", {"a/b", "q", ""}, "The sessionid have illegal chars"},
      {"colon", {"a:b", "q", ""}, "The sessionid have illegal chars"},
      {"e acute", {"caf\xc3\xa9", "q", ""}, "The sessionid have illegal chars"},
      {"invalid utf-8", {"a\xff", "q", ""}, "The sessionid have illegal chars"},
      {"question of 8192 bytes", {"s", q8192, ""}, ""},
      {"question of 8193 bytes", {"s", q8193, ""}, "The question is too long"},
      {"2730 Chinese characters", {"s", han2730, ""}, ""},
      {"2731 Chinese characters", {"s", han2731, ""}, "The question is too long"},
      {"long id before long question",
       {safe257, std::string(9000, 'q'), ""},
       "The sessionid is too long"},
      {"long question before bad skill",
       {"s", std::string(9000, 'q'), "a/b"},
       "The question is too long"},
      {"default skill", {"s", "q", ""}, ""},
      {"named skill", {"s", "q", "code_learn"}, ""},
      {"skill with dot", {"s", "q", "a.b"}, "The skill have illegal chars"},
      {"skill climbing out", {"s", "q", "../x"}, "The skill have illegal chars"},
      {"skill with plus", {"s", "q", "a+b"}, "The skill have illegal chars"},
      {"skill of 1000 safe characters", {"s", "q", std::string(1000, 'k')}, ""},
      {"single space question", {"s", " ", ""}, ""},
      {"control characters in question", {"s", "\x01\n\t", ""}, ""},
  };
  // The error is read only where one exists: a streamed message is evaluated just when its check
  // fails, and ASSERT_FALSE leaves the test before error() could be called on an accepted request.
  // That also means an unexpected acceptance skips the remaining cases, while a wrong message does
  // not.
  for (const ValidationCase& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Status got = ValidateAskRequest(c.request);
    if (c.want_error.empty()) {
      EXPECT_TRUE(got.has_value()) << "refused with: " << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value()) << "accepted, want: " << c.want_error;
      EXPECT_EQ(got.error().message(), c.want_error);
    }
  }
}

TEST(IsSafeNameTest, AcceptsExactlyTheSixtyFourCharacters) {
  int accepted = 0;
  for (int b = 0; b < 256; ++b) {
    std::string s(1, static_cast<char>(b));
    // The expectation is built apart from IsSafeName: letters, digits, hyphen and underscore.
    // isalnum follows the locale and may accept bytes from 0x80 up, so those are forced to false.
    // b stays an int from 0 to 255, the range isalnum is defined for.
    bool want = std::isalnum(b) != 0 || b == '-' || b == '_';
    if (b >= 0x80) want = false;
    EXPECT_EQ(IsSafeName(s), want) << "byte " << b;
    accepted += IsSafeName(s) ? 1 : 0;
  }
  // 26 lower-case and 26 upper-case letters, 10 digits and 2 marks give 64. The count is a second
  // check that does not depend on how want was computed above.
  EXPECT_EQ(accepted, 64);
  EXPECT_TRUE(IsSafeName("")) << "the empty name has no character outside the class";
}

// ---------------------------------------------------------------------------
// Routes served without the model: the method test and the request decoding.

using noven_test::FakeBody;

// Keeps what a test can inspect after the handler returned: the response, and how many body bytes
// were taken from the reader, which itself does not outlive Serve.
struct Served {
  ResponseWriter w;
  std::size_t body_consumed = 0;
};

// The server gets neither a store nor an ask service, so a request served here must be answered or
// refused before either is needed; an ask that passed validation would not fit. The piece size
// goes to FakeBody, so that one body can be decoded across different read boundaries. The handler
// is called directly, without the router.
Served Serve(std::string method, std::string body, bool ask, std::size_t piece = 4096) {
  PendravaServer server;
  FakeBody reader(std::move(body), piece);
  Request r;
  r.method = std::move(method);
  r.target = r.path = ask ? "/api/v1/pendrava/ask" : "/healthz";
  r.body = &reader;
  r.context = platform::Context::Background();
  Served s;
  if (ask) {
    server.HandleAsk(s.w, r);
  } else {
    server.HandleHealthz(s.w, r);
  }
  s.body_consumed = reader.consumed();
  return s;
}

constexpr char kNotAllowed[] = R"({"error":"The method not allowed"})";

// Methods are matched exactly, so lower-case "get" is refused, and HEAD is not treated as a kind
// of GET.
TEST(HealthzTest, AnswersGetOnlyWithJsonBodies) {
  struct Case {
    std::string method;
    unsigned status;
    std::string body;
  };
  for (const Case& c : std::vector<Case>{{"GET", 200, R"({"status":"ok"})"},
                                         {"POST", 405, kNotAllowed},
                                         {"PUT", 405, kNotAllowed},
                                         {"HEAD", 405, kNotAllowed},
                                         {"get", 405, kNotAllowed}}) {
    SCOPED_TRACE(c.method);
    Served s = Serve(c.method, "", /*ask=*/false);
    EXPECT_EQ(s.w.status(), c.status);
    EXPECT_EQ(s.w.body(), c.body);
    EXPECT_EQ(s.w.Header("Content-Type").value_or(""), "application/json");
  }
  // The sizes pin the expected literals themselves: 15 and 34 bytes leave no room for a newline at
  // the end, unlike the 200 answer of an ask, which has one.
  EXPECT_EQ(std::string(R"({"status":"ok"})").size(), 15u);
  EXPECT_EQ(std::string(kNotAllowed).size(), 34u);
}

// A body that fails to decode explains itself under the key "message", whereas a decoded request
// that fails validation uses "error", as Invalid builds it. Both share the code invalid_request,
// so the key tells the two stages apart.
constexpr char kInvalidJson[] =
    R"({"status":"error","error_code":"invalid_request","message":"invalid json format"})";
constexpr char kTooLarge[] =
    R"({"status":"error","error_code":"payload_too_large","message":"request body limit is 64kb"})";

// The text is pasted in without JSON escaping, so it must not contain quotes, backslashes or
// control characters.
std::string Invalid(const std::string& message) {
  return R"({"status":"error","error_code":"invalid_request","error":")" + message + R"("})";
}

// A request object of exactly `size` bytes, padded with an unknown key.
// The skill is unsafe so that the handler stops at validation, which shows
// that the whole object was decoded.
std::string PaddedRequest(std::size_t size) {
  // Head and tail take 55 and 2 bytes, so a size of 65536 gets 65479 bytes of padding. The size
  // must be at least 57, because the unsigned subtraction would otherwise wrap to a huge length.
  std::string head = R"({"session_id":"s","question":"q","skill":"../x","pad":")";
  std::string tail = R"("})";
  return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

TEST(HandleAskTest, RefusesBeforeTheModelIsAsked) {
  struct Case {
    std::string name;
    std::string method;
    std::string body;
    unsigned status;
    std::string want_body;
  };
  // The fixed parts of this object take 41 bytes, so 959 bytes of padding bring it to exactly
  // 60000. It stays under the body limit and is decoded, and only then does its question break the
  // limit of 8192 bytes.
  const std::string question59000 = R"({"session_id":"s","question":")" + std::string(59000, 'q') +
                                    R"(","pad":")" + std::string(60000 - 59000 - 41, 'p') + R"("})";
  // What decodes goes on to validation and gets its message, what does not gets kInvalidJson. So a
  // bare null, or null fields, count as empty strings and report an empty session id, while an
  // array, a number or a field of the wrong type is refused as JSON. The 70000-byte object has 32
  // fixed bytes and 69000 of question, so the value is still open when the limit is reached; the
  // last case breaks its syntax long before that and stays a 400.
  const std::vector<Case> cases = {
      {"GET", "GET", "", 405, kNotAllowed},
      {"DELETE", "DELETE", R"({"session_id":"s"})", 405, kNotAllowed},
      {"lower-case post", "post", "", 405, kNotAllowed},
      {"empty body", "POST", "", 400, kInvalidJson},
      {"not JSON", "POST", "hello", 400, kInvalidJson},
      {"array", "POST", R"([{"session_id":"s"}])", 400, kInvalidJson},
      {"string", "POST", R"("s")", 400, kInvalidJson},
      {"number", "POST", "42", 400, kInvalidJson},
      {"truncated object", "POST", R"({"session_id":"s","question":)", 400, kInvalidJson},
      {"numeric session id", "POST", R"({"session_id":7,"question":"q"})", 400, kInvalidJson},
      {"object as question", "POST", R"({"session_id":"s","question":{}})", 400, kInvalidJson},
      {"null literal", "POST", "null", 400,
       Invalid("The sessionid is empty,please enter the sessionid")},
      {"null fields", "POST", R"({"session_id":null,"question":null})", 400,
       Invalid("The sessionid is empty,please enter the sessionid")},
      {"capital key still read", "POST", R"({"SESSION_ID":"a b","question":"q"})", 400,
       Invalid("The sessionid have illegal chars")},
      {"later duplicate wins", "POST", R"({"session_id":"ok","session_id":"a.b","question":"q"})",
       400, Invalid("The sessionid have illegal chars")},
      {"invalid UTF-8 becomes a replacement", "POST",
       "{\"session_id\":\"ab\xff\",\"question\":\"q\"}", 400,
       Invalid("The sessionid have illegal chars")},
      {"long session id", "POST",
       R"({"session_id":")" + std::string(257, 'a') + R"(","question":"q"})", 400,
       Invalid("The sessionid is too long")},
      {"60000-byte object with a 59000-byte question", "POST", question59000, 400,
       Invalid("The question is too long")},
      {"70000-byte object", "POST",
       R"({"session_id":"s","question":")" + std::string(69000, 'q') + R"("})" +
           std::string(70000 - 69000 - 32, ' '),
       413, kTooLarge},
      {"syntax error inside the limit of a long body", "POST",
       R"({"session_id":"s",,)" + std::string(70000, ' '), 400, kInvalidJson},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The answer must not depend on how the body is cut up. One-byte pieces split every token, and
    // 65537 is one byte more than the limit, so a single read may cross it.
    for (std::size_t piece : {std::size_t{4096}, std::size_t{1}, std::size_t{65537}}) {
      if (piece == 1 && c.body.size() > 20000) continue;  // slow and adds nothing
      SCOPED_TRACE("pieces of " + std::to_string(piece));
      Served s = Serve(c.method, c.body, /*ask=*/true, piece);
      EXPECT_EQ(s.w.status(), c.status);
      EXPECT_EQ(s.w.body(), c.want_body);
      EXPECT_EQ(s.w.Header("Content-Type").value_or(""), "application/json");
      // Among these cases just the 413 asks to close the connection, and it must do so both on the
      // writer and in the header. The 400 answers do not, even where a long rest of the body stays
      // unread.
      bool closing = c.status == 413;
      EXPECT_EQ(s.w.close_requested(), closing);
      EXPECT_EQ(s.w.Header("Connection").value_or(""), closing ? "close" : "");
      // One byte past 65536 may be read, since that is what shows that the body goes on beyond the
      // limit.
      EXPECT_LE(s.body_consumed, 65537u) << "read past the limit";
    }
  }
}

TEST(HandleAskTest, StopsReadingAtTheEndOfTheFirstValue) {
  // The session id is invalid so that the handler stops at validation,
  // after decoding and before any file or model is touched.
  std::string first = R"({"session_id":"a.b","question":"q"})";
  Served s = Serve("POST", first + std::string(100000, '!'), /*ask=*/true, 16);
  EXPECT_EQ(s.w.status(), 400u);
  EXPECT_EQ(s.w.body(), Invalid("The sessionid have illegal chars"));
  // The first value is 35 bytes long, so pieces of 16 need three reads and take 48 bytes, which is
  // below the bound of 51. A fourth piece would bring 64 and fail. The bound leaves room for the
  // tail of the piece in which the value ends, and for nothing more.
  EXPECT_LT(s.body_consumed, first.size() + 16) << "bytes after the first value were read";
}

TEST(HandleAskTest, BodyOfExactlyTheLimitIsDecoded) {
  Served at_limit = Serve("POST", PaddedRequest(65536), /*ask=*/true);
  EXPECT_EQ(at_limit.w.status(), 400u);
  EXPECT_EQ(at_limit.w.body(), Invalid("The skill have illegal chars"));

  // The closing brace is now byte 65537, so the object cannot be completed within the limit. One
  // byte less, as above, and decoding succeeds and the unsafe skill is what gets reported.
  Served over = Serve("POST", PaddedRequest(65537), /*ask=*/true);
  EXPECT_EQ(over.w.status(), 413u) << "65537 bytes with the value still open is too large";
  EXPECT_EQ(over.w.body(), kTooLarge);
}

// ---------------------------------------------------------------------------
// The nine ways an ask ends, served with an in-memory store and a scripted
// model: the status, the body, what is printed and what is stored.

TEST(HandleAskOutcomeTest, EachOutcomeHasItsStatusBodyAndStoredRows) {
  struct Case {
    std::string name;
    std::string method;
    std::string body;
    // Lets a case break one dependency or script the model's turn. The fakes start out working, so
    // a case that needs no change passes nothing.
    std::function<void(noven_test::FakeStore&, noven_test::ScriptedModel&, noven_test::FakePrompts&,
                       AskSettings&)>
        arrange;
    unsigned want_status;
    std::string want_body;
    std::string want_printed;  // what standard output starts with
    std::size_t want_rows;
  };
  const std::string ask = R"({"session_id":"s","question":"q"})";
  auto nothing = [](auto&, auto&, auto&, auto&) {};
  const std::vector<Case> cases = {
      {"wrong method", "GET", ask, nothing, 405, kNotAllowed, "", 0},
      {"body too large", "POST", R"({"session_id":")" + std::string(70000, 's'), nothing, 413,
       kTooLarge, "", 0},
      {"not JSON", "POST", "{", nothing, 400, kInvalidJson, "", 0},
      {"invalid field", "POST", R"({"session_id":"a b","question":"q"})", nothing, 400,
       Invalid("The sessionid have illegal chars"), "", 0},
      {"prompt missing", "POST", ask,
       [](auto&, auto&, noven_test::FakePrompts& p, auto&) { p.fail = "open prompts/system.md"; },
       500,
       R"({"status":"error","error_code":"internal_error","message":"failed to build system prompt"})",
       "", 0},
      {"store unreadable", "POST", ask,
       [](noven_test::FakeStore& s, auto&, auto&, auto&) { s.fail_load_messages = "locked"; }, 500,
       R"({"status":"error","error_code":"internal_error","message":"failed to build the context"})",
       "", 0},
      {"model too slow", "POST", ask,
       [](auto&, noven_test::ScriptedModel& m, auto&, AskSettings& settings) {
         // A deadline of zero has passed as soon as the ask starts, so the timeout is reached
         // without real waiting.
         settings.askDeadline = std::chrono::seconds(0);
         m.Script(noven_test::ModelTurn::Hang());
       },
       504, R"({"status":"error","error_code":"llm_timeout","message":"upstream model time out"})",
       "", 0},
      {"model fails", "POST", ask,
       [](auto&, noven_test::ScriptedModel& m, auto&, auto&) {
         // The cause given here is expected on standard output behind a fixed prefix, while the
         // client gets a general message that does not reveal it.
         m.Script(noven_test::ModelTurn::Fail("API request failed with status code: 500"));
       },
       502,
       R"({"status":"error","error_code":"upstream_error","message":"failed to request upstream model"})",
       "The AskLLM error:\nAPI request failed with status code: 500", 0},
      {"answered", "POST", ask,
       [](auto&, noven_test::ScriptedModel& m, auto&, auto&) {
         // The quotes in the answer check that it is escaped when written into the JSON body. This
         // is the one outcome here that leaves rows in the store, and they come as a pair.
         m.Script(noven_test::ModelTurn::Answer("A \"quoted\" answer"));
       },
       200, "{\"status\":\"ok\",\"session_id\":\"s\",\"answer\":\"A \\\"quoted\\\" answer\"}\n", "",
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    noven_test::TempDir dir;
    noven_test::FakeStore store;
    noven_test::ScriptedModel model;
    noven_test::FakePrompts prompts;
    EventLog events(dir.Child("noven.log"));
    AskSettings settings;
    // Must run before the ask service is built, so that the changed settings are the ones it is
    // constructed with. The service and the server are declared after the fakes they use and are
    // therefore destroyed before them.
    c.arrange(store, model, prompts, settings);
    const AskService asker(store, model, prompts, events, settings);
    const PendravaServer server{&store, &asker};

    FakeBody body(c.body, 4096);
    Request r;
    r.method = c.method;
    r.body = &body;
    r.context = platform::Context::Background();
    ResponseWriter w;
    ::testing::internal::CaptureStdout();
    server.HandleAsk(w, r);
    const std::string printed = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(w.status(), c.want_status);
    EXPECT_EQ(w.body(), c.want_body);
    EXPECT_EQ(w.Header("Content-Type").value_or(""), "application/json");
    // The whole output is compared, so an empty expectation means that nothing at all was printed.
    // Of the failures above, only the model's own is printed; a timeout stays silent.
    EXPECT_EQ(printed, c.want_printed);
    EXPECT_EQ(store.Messages("s").size(), c.want_rows);
  }
}

// ---------------------------------------------------------------------------
// Why the model call failed decides between 504 and 502.

class HandleAskUpstreamTest : public ::testing::Test {
 protected:
  // The working directory is set to the temporary one first, since the paths for the data, the log
  // and the prompts are relative. SQLite does not create missing directories, so "data" has to
  // exist before the database in it is opened, and the ask service needs the finished database.
  HandleAskUpstreamTest() : cwd_(dir_.path()) {
    noven_test::InstallSamplePrompts(dir_.path());
    std::filesystem::create_directory("data");
    db_ = std::move(BuildDatabase("data/noven.db").value());
    asker_ = std::make_unique<AskService>(*db_, model_, prompts_, events_, AskSettings{});
    // Nothing else passes the mock server's address on, and model_ is already constructed when
    // these are set, so they have to be in place before the first ask. They belong to the whole
    // process, which is why the destructor removes them again.
    setenv("Secret_Token_Key", "k", 1);
    setenv("Secret_Token_Url", llm_.url().c_str(), 1);
  }
  ~HandleAskUpstreamTest() override {
    unsetenv("Secret_Token_Key");
    unsetenv("Secret_Token_Url");
  }

  // Serves one ask whose request context is `request_ctx`; returns what
  // went to standard output meanwhile.
  std::string Serve(std::shared_ptr<platform::Context> request_ctx, ResponseWriter& w) {
    PendravaServer server{db_.get(), asker_.get()};
    FakeBody body(R"({"session_id":"s","question":"q"})", 4096);
    Request r;
    r.method = "POST";
    r.body = &body;
    r.context = std::move(request_ctx);
    ::testing::internal::CaptureStdout();
    server.HandleAsk(w, r);
    return ::testing::internal::GetCapturedStdout();
  }

  // The order of these members matters. cwd_ is initialised from dir_ and goes away before it, so
  // the directory is still there when the change of working directory ends. asker_ comes last and
  // is thus destroyed before the store, client, prompts and log it was built from.
  noven_test::TempDir dir_;
  noven_test::ScopedCwd cwd_;
  noven_test::MockLlm llm_;
  std::unique_ptr<SqliteStore> db_;
  ChatCompletionsClient model_;
  PromptFiles prompts_{"prompts"};
  EventLog events_{"data/noven.log"};
  std::unique_ptr<AskService> asker_;
};

TEST_F(HandleAskUpstreamTest, PassedDeadlineIsAGatewayTimeoutAndNotPrinted) {
  noven_test::ScriptedReply late = noven_test::ScriptedReply::Answer("late");
  // The reply is held back for five seconds, far longer than the 300 milliseconds the request is
  // given, so the deadline always comes first. A handler that ignored it would receive "late" and
  // answer with 200.
  late.delay = std::chrono::seconds(5);
  llm_.Enqueue(late);
  // The ask's own deadline is derived from the request's, so an earlier
  // request deadline stands in for the 125 seconds.
  ResponseWriter w;
  std::string printed = Serve(platform::Context::WithTimeout(platform::Context::Background(),
                                                             std::chrono::milliseconds(300)),
                              w);
  EXPECT_EQ(w.status(), 504u);
  EXPECT_EQ(w.body(),
            R"({"status":"error","error_code":"llm_timeout","message":"upstream model time out"})");
  EXPECT_EQ(printed, "");
  EXPECT_TRUE(db_->LoadMessagesWithID("s").value().empty());
}

TEST_F(HandleAskUpstreamTest, LearnerLeavingIsCancelledYetPrintedAsBefore) {
  noven_test::ScriptedReply late = noven_test::ScriptedReply::Answer("late");
  late.delay = std::chrono::seconds(5);
  llm_.Enqueue(late);
  std::shared_ptr<platform::Context> request_ctx =
      platform::Context::WithCancel(platform::Context::Background());
  // The thread holds its own shared pointer to the context, so cancelling stays valid whatever
  // Serve has released by then. Serve runs on the test's thread and is still waiting for the slow
  // reply when the cancellation arrives.
  std::thread leaver([request_ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    request_ctx->Cancel();  // the client went away
  });
  Metrics metrics;
  auto notebook = std::make_shared<RequestNotebook>(&metrics);
  ResponseWriter w;
  // The notes are attached on top of the cancellable context, so cancelling request_ctx also has
  // to reach the context that the handler sees. The notebook is how the test learns afterwards
  // what the handler noted about the request.
  std::string printed = Serve(WithRequestNotes(request_ctx, notebook), w);
  // Joined before the checks: destroying a thread that is still joinable would end the whole test
  // program.
  leaver.join();
  // What is written is never read; it stays what it always was.
  EXPECT_EQ(w.status(), 502u);
  // Only the fixed prefix is compared, because the detail behind it comes from the failed request.
  // Unlike a passed deadline, a cancelled ask is printed and answered with 502, so the notes and
  // the metric are what set it apart from an upstream failure.
  EXPECT_TRUE(printed.starts_with("The AskLLM error:\nThe request isn't do,detail: ")) << printed;
  EXPECT_NE(printed.back(), '\n');
  EXPECT_TRUE(notebook->Read().clientGone) << "a learner who left was not told from a failure";
  noven_test::Exposition e = noven_test::ParseExposition(metrics.Exposition());
  EXPECT_EQ(e.Value("noven_asks_total", {{"outcome", "cancelled"}}), 1);
  // Asks for the series to be absent, not for a zero: a label value shows up only once it has been
  // counted.
  EXPECT_FALSE(e.Value("noven_asks_total", {{"outcome", "upstream"}}).has_value())
      << "a learner who left was counted as an upstream failure";
  EXPECT_TRUE(db_->LoadMessagesWithID("s").value().empty());
}

// ---------------------------------------------------------------------------
// The streamed ask stores an answer only once its "done" event went out.

using noven_test::RecordingStream;

TEST(HandleAskStreamTest, AnswerIsStoredOnlyWhenDoneWasSent) {
  // Each event ends with a blank line, which is how an event stream marks its end. The scripted
  // answer arrives as one delta, and the done event then repeats the whole text together with the
  // session id.
  const std::string delta = "event: delta\ndata: {\"content\":\"Try a loop.\"}\n\n";
  const std::string done =
      "event: done\ndata: {\"status\":\"ok\",\"session_id\":\"s\",\"answer\":\"Try a loop.\"}\n\n";
  struct Case {
    std::string name;
    // Names the write that fails, by the start of its event, and stands for a learner whose
    // connection breaks at that moment.
    std::string fail_at;  // "" when every write goes out
    std::string want_sent;
    std::size_t want_rows;
    std::string want_outcome;
    bool want_client_gone;
  };
  // In the second case the model has answered in full and the delta went out, but the done event
  // did not, so no row may be stored and the ask counts as cancelled. A learner therefore never
  // finds an answer in the history that was not confirmed as complete.
  const std::vector<Case> cases = {
      {"done reaches the learner", "", delta + done, 2, "ok", false},
      {"learner gone before done", "event: done", delta, 0, "cancelled", true},
      {"learner gone before the first piece", "event: delta", "", 0, "cancelled", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    noven_test::TempDir dir;
    noven_test::FakeStore store;
    noven_test::ScriptedModel model;
    model.Script(noven_test::ModelTurn::Answer("Try a loop."));
    noven_test::FakePrompts prompts;
    EventLog events(dir.Child("noven.log"));
    const AskService asker(store, model, prompts, events, AskSettings{});
    const PendravaServer server{&store, &asker};

    FakeBody body(R"({"session_id":"s","question":"q"})", 4096);
    Request r;
    r.method = "POST";
    r.body = &body;
    Metrics metrics;
    auto notebook = std::make_shared<RequestNotebook>(&metrics);
    // The notes travel in the request's context, so the handler needs no further argument to
    // report that the client left or to count the outcome in this case's own metrics.
    r.context = WithRequestNotes(platform::Context::Background(), notebook);
    RecordingStream stream(c.fail_at);
    ResponseWriter w(&stream);
    ::testing::internal::CaptureStdout();
    server.HandleAskStream(w, r);
    const std::string printed = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(stream.sent(), c.want_sent);
    EXPECT_EQ(store.Messages("s").size(), c.want_rows);
    EXPECT_EQ(notebook->Read().clientGone, c.want_client_gone);
    noven_test::Exposition e = noven_test::ParseExposition(metrics.Exposition());
    EXPECT_EQ(e.Value("noven_asks_total", {{"outcome", c.want_outcome}}), 1);
    EXPECT_EQ(printed, "") << "the model did not fail, yet its failure was printed";
  }
}

// ---------------------------------------------------------------------------
// Every route as RegisterRoutes wires it, served through the router as the
// server passes requests on: the 405s name what is allowed, the API and the
// probes are never stored by a cache, and the page's errors carry its
// policy.

constexpr char kPagePolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// Wires the routes over a small tree of page and vendor files and an empty in-memory store, new
// for each test. The store, prompts, readiness and metrics are declared before the server that
// points to them, and the server before the router, so each outlives its user.
class RegisteredRoutesTest : public ::testing::Test {
 protected:
  RegisteredRoutesTest() {
    noven_test::WriteFile(dir_.Child("web/index.html"), "<!doctype html>");
    noven_test::WriteFile(dir_.Child("web/app.js"), "export {};");
    noven_test::WriteFile(dir_.Child("web/css/style.css"), "body{}");
    // The file lies deep in its package directory, yet it is requested as /vendor/marked.esm.js,
    // so the route has to map the short name to this path.
    noven_test::WriteFile(dir_.Child("vendor/marked/lib/marked.esm.js"), "export {};");
    // Larger than the file server serves (its 500), without writing it.
    noven_test::WriteFile(dir_.Child("web/big.js"), "");
    // One byte over the limit is the smallest size that is refused. resize_file needs an existing
    // file, which is why an empty one is written first.
    std::filesystem::resize_file(dir_.Child("web/big.js"),
                                 platform::http::FileServer::kFileLimitBytes + 1);
    RegisterRoutes(
        router_, server_,
        {.deleteEnabled = true, .webDir = dir_.Child("web"), .vendorDir = dir_.Child("vendor")});
  }

  ResponseWriter Serve(std::string method, const std::string& target, std::string body = "") {
    auto parsed = platform::http::ParseRequestTarget(target);
    // ASSERT_TRUE cannot be used in a function that returns a value. A target that does not parse
    // is therefore recorded as a failure here, and the request goes on with an empty path.
    EXPECT_TRUE(parsed.has_value()) << target;
    FakeBody reader(std::move(body), 4096);
    Request r;
    r.method = std::move(method);
    r.target = target;
    if (parsed) {
      r.path = parsed->path;
      r.raw_path = parsed->raw_path;
      r.query = parsed->query;
    }
    r.body = &reader;
    r.context = platform::Context::Background();
    ResponseWriter w;
    router_.Serve(w, r);
    return w;
  }

  noven_test::TempDir dir_;
  noven_test::FakeStore store_;
  noven_test::FakePrompts prompts_;
  const Readiness ready_{prompts_, "code_learn", [] { return platform::Ok(); },
                         [] {
                           return ModelEndpoint{"http://127.0.0.1:1", "k", "m"};
                         }};
  Metrics metrics_;
  // No ask reaches the model here: every ask below is refused first.
  const PendravaServer server_{&store_, nullptr, &ready_, &metrics_};
  platform::http::Router router_;
};

// Two styles of refusal meet here: API and probe routes answer in JSON, page and file routes in
// plain text with a newline. HEAD is allowed for the latter but not for the probes.
TEST_F(RegisteredRoutesTest, MethodNotAllowedNamesWhatIsAllowed) {
  struct Case {
    std::string method, target, allow, body;
  };
  const std::string page = "405 method not allowed\n";
  const std::vector<Case> cases = {
      {"GET", "/api/v1/pendrava/ask", "POST", kNotAllowed},
      {"PUT", "/api/v1/pendrava/ask", "POST", kNotAllowed},
      {"GET", "/api/v1/pendrava/ask/stream", "POST", kNotAllowed},
      {"DELETE", "/api/v1/pendrava/ask/stream", "POST", kNotAllowed},
      {"POST", "/api/v1/pendrava/sessions/s/messages", "GET", kNotAllowed},
      {"GET", "/api/v1/pendrava/sessions/s", "DELETE", kNotAllowed},
      {"POST", "/healthz", "GET", kNotAllowed},
      {"HEAD", "/healthz", "GET", kNotAllowed},  // refused, as it always was
      {"POST", "/readyz", "GET", kNotAllowed},
      {"POST", "/metrics", "GET", kNotAllowed},
      {"POST", "/", "GET, HEAD", page},
      {"DELETE", "/assets/app.js", "GET, HEAD", page},
      {"PUT", "/vendor/marked.esm.js", "GET, HEAD", page},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    ResponseWriter w = Serve(c.method, c.target);
    EXPECT_EQ(w.status(), 405u);
    EXPECT_EQ(w.Header("Allow").value_or(""), c.allow);
    EXPECT_EQ(w.body(), c.body);
  }
}

TEST_F(RegisteredRoutesTest, ApiAndProbeAnswersAreNeitherStoredNorSniffed) {
  struct Case {
    std::string method, target, body;
    unsigned status;  // 0: either of readiness's two
  };
  // An escaped slash decodes to the id "a/b" and is refused as a bad name with 400, whereas an
  // empty id matches no route and gives 404. Deleting is a 204 although the store holds no such
  // session. The posted asks must stay undecodable, as the server has no ask service to pass them
  // to.
  const std::vector<Case> cases = {
      {"GET", "/api/v1/pendrava/sessions/s/messages", "", 200},
      {"GET", "/api/v1/pendrava/sessions/s/messages?after_id=%zz", "", 400},
      {"GET", "/api/v1/pendrava/sessions/a%2Fb/messages", "", 400},
      {"GET", "/api/v1/pendrava/sessions//messages", "", 404},
      {"DELETE", "/api/v1/pendrava/sessions/s", "", 204},
      {"POST", "/api/v1/pendrava/ask", "{", 400},
      {"POST", "/api/v1/pendrava/ask/stream", "{", 400},
      {"GET", "/api/v1/pendrava/ask", "", 405},
      {"GET", "/api/v1/unknown", "", 404},
      {"GET", "/api//v1/pendrava/ask", "", 301},
      {"GET", "/healthz", "", 200},
      {"POST", "/healthz", "", 405},
      {"GET", "/readyz", "", 0},
      {"GET", "/metrics", "", 200},
      {"POST", "/metrics", "", 405},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    ResponseWriter w = Serve(c.method, c.target, c.body);
    if (c.status == 0) {
      EXPECT_TRUE(w.status() == 200u || w.status() == 503u) << w.status();
    } else {
      EXPECT_EQ(w.status(), c.status);
    }
    // Both headers are expected on each answer, including the redirect and the 404 for an unknown
    // API path, which no API handler produces.
    EXPECT_EQ(w.Header("Cache-Control").value_or(""), "no-store");
    EXPECT_EQ(w.Header("X-Content-Type-Options").value_or(""), "nosniff");
  }

  // The page's files keep their own caching: kept, and asked about again.
  ResponseWriter file = Serve("GET", "/assets/app.js");
  EXPECT_EQ(file.status(), 200u);
  EXPECT_EQ(file.Header("Cache-Control").value_or(""), "no-cache");
}

TEST_F(RegisteredRoutesTest, PageErrorAnswersCarryItsHeaders) {
  struct Case {
    std::string method, target;
    unsigned status;
    std::string location;  // of a 301
  };
  // Under /assets a doubled slash, a dot segment or an escaped slash is not found, while elsewhere
  // an untidy path is redirected to its clean form. The redirect keeps the query, so "/./?x=1"
  // leads to "/?x=1".
  const std::vector<Case> cases = {
      {"GET", "/assets/app.js", 200, ""},
      {"GET", "/vendor/marked.esm.js", 200, ""},
      {"GET", "/assets/missing.js", 404, ""},
      {"GET", "/assets/css%2Fstyle.css", 404, ""},
      {"GET", "/assets//app.js", 404, ""},
      {"GET", "/assets/./app.js", 404, ""},
      {"GET", "/assets/big.js", 500, ""},
      {"POST", "/", 405, ""},
      {"DELETE", "/assets/app.js", 405, ""},
      {"GET", "//", 301, "/"},
      {"GET", "/./?x=1", 301, "/?x=1"},
      {"GET", "/vendor//marked.esm.js", 301, "/vendor/marked.esm.js"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    ResponseWriter w = Serve(c.method, c.target);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.Header("Content-Security-Policy").value_or(""), kPagePolicy);
    EXPECT_EQ(w.Header("Referrer-Policy").value_or(""), "no-referrer");
    // A missing header compares as empty, so this also checks that answers other than a redirect
    // name no location.
    EXPECT_EQ(w.Header("Location").value_or(""), c.location);
  }
}

// The history route reads its query decoded; a bad escape is its 400.
TEST_F(RegisteredRoutesTest, HistoryQueryIsDecoded) {
  struct Case {
    std::string query;
    unsigned status;
    std::string body;  // "" when not checked
  };
  // The store is empty, so each accepted query gives this same body, whatever its after_id or
  // limit.
  const std::string empty = R"({"status":"ok","session_id":"s","summary":null,"messages":[]})"
                            "\n";
  auto error = [](const std::string& message) {
    return R"({"status":"error","error_code":"invalid_request","message":")" + message + R"("})";
  };
  // Names and values are decoded before they are checked. %31 is "1", and after%5Fid is after_id,
  // so the third query holds it twice and is refused. %2B1 becomes "+1" and a bare +1 becomes "
  // 1", and neither is a plain whole number. Unknown parameters are ignored, but a broken escape
  // in one still fails the request.
  const std::vector<Case> cases = {
      {"after_id=%31", 200, empty},
      {"after%5fid=3&limit=%31%30", 200, empty},
      {"after_id=1&after%5Fid=2", 400, error("after_id must be one whole number of 0 or more")},
      {"after_id=%2B1", 400, error("after_id must be one whole number of 0 or more")},
      {"after_id=+1", 400, error("after_id must be one whole number of 0 or more")},
      {"q=%zz", 400, error("the query holds an invalid percent escape")},
      {"after_id=%4", 400, error("the query holds an invalid percent escape")},
      {"q=a+b&utm=%E5%AD%A6", 200, empty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    ResponseWriter w = Serve("GET", "/api/v1/pendrava/sessions/s/messages?" + c.query);
    EXPECT_EQ(w.status(), c.status);
    EXPECT_EQ(w.body(), c.body);
    EXPECT_EQ(w.Header("Content-Type").value_or(""), "application/json");
  }
}

// A deletion whose text the store could not yet clear from its files is
// still a deletion for the learner (204); the operator reads why in the
// event log.
TEST(HandleDeleteSessionTest, LeftoverTextIsLoggedAndTheDeletionStands) {
  struct Case {
    std::string residue;
    std::string want_log;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"the write-ahead log is still in use by a reader",
       " level=INFO msg=delete_checkpoint_incomplete session=gone err=\"the write-ahead log is "
       "still in use by a reader\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.residue);
    noven_test::TempDir dir;
    noven_test::FakeStore store;
    // There has to be a row first, or the check that the session is empty afterwards would prove
    // nothing.
    store.Put("gone", "user", "forget me");
    store.deletion_residue = c.residue;
    EventLog events(dir.Child("noven.log"));
    const PendravaServer server{.DB = &store, .Events = &events};

    Request r;
    r.method = "DELETE";
    // The handler is called without the router, so the path value that the router would take from
    // the URL is filled in by hand.
    r.path_values = {{"session_id", "gone"}};
    r.context = platform::Context::Background();
    ResponseWriter w;
    server.HandleDeleteSession(w, r);

    // The status is the same with and without a residue, and in both cases the message is gone
    // from the store; only the log differs.
    EXPECT_EQ(w.status(), 204u);
    EXPECT_TRUE(store.Messages("gone").empty());
    // Cutting at the first space drops the time but keeps the space, hence the leading one in
    // want_log. An empty log has to be left alone, since find would return npos and substr would
    // throw. Only the first time is removed, so a second event would make the comparison fail.
    std::string log = noven_test::ReadFile(dir.Child("noven.log"));
    // Each line starts with its time; what follows it is the event.
    if (!log.empty()) log = log.substr(log.find(' '));
    EXPECT_EQ(log, c.want_log);
  }
}

}  // namespace
}  // namespace noven
