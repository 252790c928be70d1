/*
 * Drives the OpenAI-style front door with whole requests, from the body's bytes to the reply and
 * the rows left in the store. A fixture joins the handlers to an in-memory store, a scripted model
 * and skill files in a temporary directory; a test arranges those parts, serves a request, then
 * inspects the writer, the recorded stream and the stored messages. Replies can be compared as
 * whole strings once ids and times are made fixed. Through the tests runs the rule that a question
 * and its answer are stored together or not at all. The access guard is tested apart from the
 * handlers.
 */
#include "noven/openai_routes.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "noven/metrics.h"
#include "noven/openai_wire.h"
#include "noven/request_notes.h"
#include "support/exposition.h"
#include "support/fake_http.h"
#include "support/fake_prompts.h"
#include "support/fake_store.h"
#include "support/scripted_model.h"
#include "support/temp_dir.h"

namespace noven {
namespace {

using noven_test::ModelTurn;
using platform::http::Request;
using platform::http::ResponseWriter;

// One front door over an in-memory store, a scripted model and fixed
// prompts, with the skills code_learn and debug on disk.
class FrontDoorFixture {
 public:
  explicit FrontDoorFixture(AskSettings settings = {})
      : events_(dir_.Child("noven.log")), skills_(dir_.path()) {
    // The catalog is constructed above, before these files exist, so it has to look at the
    // directory when asked and not when built.
    std::filesystem::create_directories(dir_.Child("skills"));
    for (const char* skill : {"code_learn", "debug"}) {
      std::ofstream(dir_.Child(std::string("skills/") + skill + ".md")) << "prompt";
    }
    asker_ = std::make_unique<AskService>(store, model, prompts, events_, settings);
    door_ = FrontDoor{asker_.get(), &skills_, "code_learn"};
  }

  // Serves one request to `path`'s handler; what it printed is kept.
  void Serve(ResponseWriter& w, const std::string& method, const std::string& body,
             const std::string& path = "/v1/chat/completions") {
    noven_test::FakeBody reader(body, 4096);
    Request r;
    r.method = method;
    r.target = r.path = path;
    r.body = &reader;
    // The notebook is made afresh for the request and travels in its context. metrics is read
    // here, so a test that wants counts must set it before calling Serve.
    r.context = WithRequestNotes(platform::Context::Background(),
                                 std::make_shared<RequestNotebook>(metrics));
    ::testing::internal::CaptureStdout();
    // Nothing routes or filters by method ahead of the handlers here, so the 405 replies expected
    // below are the handlers' own.
    path == "/v1/models" ? door_.HandleModels(w, r) : door_.HandleChatCompletions(w, r);
    printed = ::testing::internal::GetCapturedStdout();
  }

  noven_test::FakeStore store;
  noven_test::ScriptedModel model;
  noven_test::FakePrompts prompts;
  // Where the requests' notes are counted; none when null.
  Metrics* metrics = nullptr;
  std::string printed;

 private:
  // Members are built in this order and destroyed in reverse: the directory precedes the log and
  // catalog placed in it, and the service and the door that points at it come last.
  noven_test::TempDir dir_;
  EventLog events_;
  SkillCatalog skills_;
  std::unique_ptr<AskService> asker_;
  FrontDoor door_;
};

// extra is inserted ahead of "messages" as raw JSON fields and must end in a comma, as in
// "stream":true, or the body will not parse.
std::string Ask(const std::string& extra = "") {
  return R"({"model":"noven","user":"ann",)" + extra +
         R"("messages":[{"role":"user","content":"What is a loop?"}]})";
}

// The ids and times of a reply, made fixed so that replies compare whole.
std::string Fixed(const std::string& body) {
  std::string out = std::regex_replace(body, std::regex("chatcmpl-[0-9a-f]{24}"), "chatcmpl-ID");
  return std::regex_replace(out, std::regex(R"("created":\d+)"), R"("created":0)");
}

// ---------------------------------------------------------------------------
// Each way a whole request ends: status, error type and code, rows stored.

TEST(FrontDoorOutcomeTest, EachOutcomeHasItsStatusErrorAndStoredRows) {
  struct Case {
    std::string name;
    std::string method;
    std::string body;
    // Runs before the request and can make the store, the prompts or the model fail. The empty
    // arrangement leaves them working, and a model with no script gives an answer.
    std::function<void(FrontDoorFixture&)> arrange;
    unsigned status;
    std::string type;  // "" for an answer
    std::string code;
    std::size_t rows;
  };
  auto nothing = [](FrontDoorFixture&) {};
  // The two oversized bodies differ in where the request ends. One is complete before the padding,
  // so decoding stops at its closing brace and the rest does not matter; the other is still inside
  // a string when the limit is reached, which gives 413. An answered question leaves 2 rows,
  // itself and the reply, while the refusals and failures leave 0.
  const std::vector<Case> cases = {
      {"wrong method", "GET", Ask(), nothing, 405, "invalid_request_error", "method_not_allowed",
       0},
      {"not JSON", "POST", "{", nothing, 400, "invalid_request_error", "invalid_value", 0},
      {"1 MiB of bytes after a whole request are not read", "POST",
       Ask() + std::string(ChatBodyLimitBytes, ' ') + "x", nothing, 200, "", "", 2},
      {"still open past 1 MiB", "POST",
       R"({"messages":[{"role":"user","content":")" + std::string(ChatBodyLimitBytes, 'q'), nothing,
       413, "invalid_request_error", "request_too_large", 0},
      {"no session", "POST", R"({"model":"noven","messages":[{"role":"user","content":"q"}]})",
       nothing, 400, "invalid_request_error", "missing_session", 0},
      {"unknown skill", "POST",
       R"({"model":"noven/nope","user":"ann","messages":[{"role":"user","content":"q"}]})", nothing,
       404, "invalid_request_error", "model_not_found", 0},
      {"prompt missing", "POST", Ask(),
       [](FrontDoorFixture& f) { f.prompts.fail = "open prompts/system.md"; }, 500, "server_error",
       "internal_error", 0},
      {"store unreadable", "POST", Ask(),
       [](FrontDoorFixture& f) { f.store.fail_load_messages = "locked"; }, 500, "server_error",
       "internal_error", 0},
      {"model fails", "POST", Ask(),
       [](FrontDoorFixture& f) { f.model.Script(ModelTurn::Fail("status code: 500")); }, 502,
       "server_error", "upstream_error", 0},
      {"answered", "POST", Ask(), nothing, 200, "", "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrontDoorFixture f;
    c.arrange(f);
    ResponseWriter w;
    f.Serve(w, c.method, c.body);
    EXPECT_EQ(w.status(), c.status) << w.body();
    EXPECT_EQ(w.Header("Content-Type").value_or(""), "application/json");
    if (c.type.empty()) {
      EXPECT_NE(w.body().find(R"("object":"chat.completion")"), std::string::npos) << w.body();
    } else {
      EXPECT_NE(w.body().find(R"("type":")" + c.type + R"(")"), std::string::npos) << w.body();
      EXPECT_NE(w.body().find(R"("code":")" + c.code + R"(")"), std::string::npos) << w.body();
    }
    EXPECT_EQ(w.close_requested(), c.status == 413) << "an unread body must close the connection";
    EXPECT_EQ(f.store.Messages("ann").size(), c.rows) << "rows stored";
  }
}

TEST(FrontDoorOutcomeTest, ModelTooSlowIsAGatewayTimeout) {
  AskSettings settings;
  // A zero deadline has passed by the time the model is called, so the hanging turn ends without
  // the test having to wait for it.
  settings.askDeadline = std::chrono::seconds(0);
  FrontDoorFixture f(settings);
  f.model.Script(ModelTurn::Hang());
  ResponseWriter w;
  f.Serve(w, "POST", Ask());
  EXPECT_EQ(w.status(), 504u);
  EXPECT_NE(w.body().find(R"("type":"server_error","param":null,"code":"timeout")"),
            std::string::npos)
      << w.body();
  EXPECT_TRUE(f.store.Messages("ann").empty());
}

// The session's memory is the store's: a client's resent (or invented)
// history must not reach the model, nor be stored.
TEST(FrontDoorOutcomeTest, TheClientsEarlierMessagesAreIgnored) {
  FrontDoorFixture f;
  f.store.Put("ann", "user", "stored question");
  f.store.Put("ann", "assistant", "stored answer");
  f.model.Script(ModelTurn::Answer("A loop repeats."));
  ResponseWriter w;
  f.Serve(w, "POST",
          R"({"model":"noven/debug","user":"ann","messages":[)"
          R"({"role":"system","content":"client system prompt"},)"
          R"({"role":"user","content":"client question"},)"
          R"({"role":"assistant","content":"client answer"},)"
          R"({"role":"user","content":"What is a loop?"}]})");
  ASSERT_EQ(w.status(), 200u) << w.body();

  ASSERT_EQ(f.model.calls().size(), 1u);
  const noven_test::RecordedCall call = f.model.calls()[0];
  EXPECT_EQ(call.systemPrompt, "system prompt for debug");
  EXPECT_EQ(call.question, "What is a loop?");
  EXPECT_EQ(call.earlier,
            (std::vector<Message>{{"user", "stored question"}, {"assistant", "stored answer"}}))
      << "the model's context did not come from the store alone";
  // The list grows from two to four: the new question and answer follow the stored pair, and of
  // the client's four messages just the last was kept.
  std::vector<std::string> stored;
  for (const StoredMessage& m : f.store.Messages("ann")) stored.push_back(m.Content);
  EXPECT_EQ(stored, (std::vector<std::string>{"stored question", "stored answer", "What is a loop?",
                                              "A loop repeats."}));
}

TEST(FrontDoorOutcomeTest, WholeAnswerEchoesTheModelAndPassesUsage) {
  FrontDoorFixture f;
  ModelTurn turn = ModelTurn::Answer("A loop repeats.");
  // A finish reason other than "stop" and a usage of 20 + 4 = 24 show that both come from the
  // model and are not filled in by the front door.
  turn.finishReason = "length";
  turn.usage = Usage{20, 4, 24};
  f.model.Script(turn);
  ResponseWriter w;
  f.Serve(w, "POST",
          R"({"model":"noven/debug","user":"ann","messages":[{"role":"user","content":"q"}]})");
  EXPECT_EQ(Fixed(w.body()),
            R"({"id":"chatcmpl-ID","object":"chat.completion","created":0,"model":"noven/debug",)"
            R"("choices":[{"index":0,"message":{"role":"assistant","content":"A loop repeats.",)"
            R"("refusal":null},"logprobs":null,"finish_reason":"length"}],)"
            R"("usage":{"prompt_tokens":20,"completion_tokens":4,"total_tokens":24}})");
}

// ---------------------------------------------------------------------------
// A streamed answer is stored only once its "[DONE]" went out; a failure
// after the first chunk ends the stream with an error object.

std::string Data(const std::string& json) { return "data: " + json + "\n\n"; }

// An opening left unfinished after "choices": the chunks below add their array and the closing
// brace. Objects in one source file are initialised in order of definition, so this string must
// stay ahead of the constants built from it.
const std::string kChunk =
    R"({"id":"chatcmpl-ID","object":"chat.completion.chunk","created":0,"model":"noven","choices":)";
const std::string kRole = Data(
    kChunk +
    R"([{"index":0,"delta":{"role":"assistant","content":""},"logprobs":null,"finish_reason":null}]})");
// text goes into the JSON unescaped, so it must hold no quote, backslash or line break.
std::string Piece(const std::string& text) {
  return Data(kChunk + R"([{"index":0,"delta":{"content":")" + text +
              R"("},"logprobs":null,"finish_reason":null}]})");
}
const std::string kFinish =
    Data(kChunk + R"([{"index":0,"delta":{},"logprobs":null,"finish_reason":"stop"}]})");
const std::string kUsage =
    Data(kChunk + R"([],"usage":{"prompt_tokens":5,"completion_tokens":2,"total_tokens":7}})");
const std::string kDone = "data: [DONE]\n\n";
const std::string kUpstreamError = Data(
    R"({"error":{"message":"the model endpoint failed to answer","type":"server_error","param":null,"code":"upstream_error"}})");

TEST(FrontDoorStreamTest, AnswerIsStoredOnlyOnceDoneWasSent) {
  struct Case {
    std::string name;
    std::string extra;  // request fields
    ModelTurn turn;
    std::string fail_at;  // "" when every write goes out
    std::string want_sent;
    std::size_t want_rows;
    std::string want_outcome;
  };
  // The pieces join up to the whole text. The turn carries usage in each case that uses it, so its
  // absence from the first expected stream shows that usage is sent on request.
  ModelTurn twoPieces = ModelTurn::Answer("Try it.");
  twoPieces.piecesFirst = {"Try ", "it."};
  twoPieces.usage = Usage{5, 2, 7};
  ModelTurn brokenOff = ModelTurn::Fail("the stream ended early");
  brokenOff.piecesFirst = {"Try "};
  // When the write holding [DONE] fails, neither it nor the finish chunk is among what was sent,
  // no row is stored and the ask counts as cancelled, although the model had answered in full. The
  // stream broken off upstream ends with an error object in place of the finish chunk and [DONE],
  // and counts as "upstream".
  const std::vector<Case> cases = {
      {"whole stream", "", twoPieces, "", kRole + Piece("Try ") + Piece("it.") + kFinish + kDone, 2,
       "ok"},
      {"usage asked for", R"("stream_options":{"include_usage":true},)", twoPieces, "",
       kRole + Piece("Try ") + Piece("it.") + kFinish + kUsage + kDone, 2, "ok"},
      {"client gone before done", "", twoPieces, "[DONE]", kRole + Piece("Try ") + Piece("it."), 0,
       "cancelled"},
      {"upstream breaks off after a piece", "", brokenOff, "",
       kRole + Piece("Try ") + kUpstreamError, 0, "upstream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrontDoorFixture f;
    f.model.Script(c.turn);
    noven_test::RecordingStream stream(c.fail_at);
    ResponseWriter w(&stream);
    Metrics metrics;
    f.metrics = &metrics;
    f.Serve(w, "POST", Ask(R"("stream":true,)" + c.extra));
    EXPECT_EQ(Fixed(stream.sent()), c.want_sent);
    EXPECT_EQ(w.Header("Content-Type").value_or(""), "text/event-stream");
    EXPECT_EQ(f.store.Messages("ann").size(), c.want_rows)
        << "a turn is stored only once its [DONE] went out";
    noven_test::Exposition e = noven_test::ParseExposition(metrics.Exposition());
    EXPECT_EQ(e.Value("noven_asks_total", {{"outcome", c.want_outcome}}), 1)
        << "the ask was not counted with its outcome";
  }
}

TEST(FrontDoorStreamTest, FailureBeforeAnyContentIsAnHttpStatus) {
  FrontDoorFixture f;
  f.model.Script(ModelTurn::Fail("status code: 429"));
  noven_test::RecordingStream stream("");
  ResponseWriter w(&stream);
  f.Serve(w, "POST", Ask(R"("stream":true,)"));
  // Even the role chunk waits for the model's first piece. Once a stream has begun its status has
  // gone out, so holding back is what lets this failure still be reported as 502.
  EXPECT_EQ(stream.sent(), "") << "the stream started before there was content";
  EXPECT_EQ(w.status(), 502u);
  EXPECT_EQ(w.Header("Content-Type").value_or(""), "application/json");
  // Wrapping the plain body as an event lets one constant check that both ways of failing give the
  // same error object.
  EXPECT_EQ(Data(w.body()), kUpstreamError) << "not the error a broken stream ends with";
  EXPECT_TRUE(f.store.Messages("ann").empty());
}

TEST(FrontDoorModelsTest, ListsTheDefaultAndEachSkill) {
  FrontDoorFixture f;
  ResponseWriter w;
  f.Serve(w, "GET", "", "/v1/models");
  EXPECT_EQ(w.status(), 200u);
  const std::string body = Fixed(w.body());
  for (const char* id : {"noven", "noven/code_learn", "noven/debug"}) {
    // The closing quote after the id matters: without it "noven" would also be found inside
    // "noven/debug".
    EXPECT_NE(body.find(std::string(R"({"id":")") + id +
                        R"(","object":"model","created":0,"owned_by":"noven"})"),
              std::string::npos)
        << id << " missing from " << body;
  }
  ResponseWriter post;
  f.Serve(post, "POST", "", "/v1/models");
  EXPECT_EQ(post.status(), 405u);
}

}  // namespace
}  // namespace noven

namespace noven {
namespace {

// SDKs send the token as their API key, and read refusals as the
// protocol's errors; a browser on a listed origin may send the session
// header.
TEST(FrontDoorGuardTest, RefusesInTheProtocolsShapeAndAllowsTheSessionHeader) {
  const platform::http::AccessGuard guard(FrontDoorRules("tok", {"https://school.example"}));
  struct Case {
    std::string name;
    std::string method;
    platform::http::HeaderList headers;
    bool admitted;
    unsigned status;
    std::string code;  // of the refusal
  };
  // admitted says whether the request may go on to a handler. The preflight is not admitted
  // because the guard answers it itself with 204, and the unlisted origin gets 403 although its
  // key is right.
  const std::vector<Case> cases = {
      {"the key", "POST", {{"Authorization", "Bearer tok"}}, true, 200, ""},
      {"no key", "POST", {}, false, 401, "invalid_api_key"},
      {"a wrong key", "POST", {{"Authorization", "Bearer nope"}}, false, 401, "invalid_api_key"},
      {"another site",
       "POST",
       {{"Origin", "https://evil.example"}, {"Authorization", "Bearer tok"}},
       false,
       403,
       "forbidden"},
      {"a listed site's preflight",
       "OPTIONS",
       {{"Origin", "https://school.example"}, {"Access-Control-Request-Method", "POST"}},
       false,
       204,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.method = c.method;
    r.target = r.path = "/v1/chat/completions";
    r.headers = c.headers;
    ResponseWriter w;
    EXPECT_EQ(guard.Admit(w, r), c.admitted);
    // An admitted request has no reply yet and its status is left to a handler, so the table's 200
    // is not compared.
    if (c.admitted) continue;
    EXPECT_EQ(w.status(), c.status);
    if (!c.code.empty()) {
      // The message is taken from the error that matches the status, WrongApiKey for 401 and
      // OriginRefused for 403, so rewording it does not break this test; the shape around it is
      // spelled out.
      EXPECT_EQ(w.body(),
                R"({"error":{"message":")" +
                    std::string(c.status == 401 ? WrongApiKey().message : OriginRefused().message) +
                    R"(","type":"invalid_request_error","param":null,"code":")" + c.code +
                    R"("}})");
    }
    if (c.status == 204) {
      EXPECT_EQ(w.Header("Access-Control-Allow-Headers").value_or(""),
                "Content-Type, Authorization, X-Noven-Session")
          << "a browser could not send the session header";
    }
  }
}

}  // namespace
}  // namespace noven
