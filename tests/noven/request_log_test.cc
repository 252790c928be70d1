/*
 * Checks the log lines and counters kept about HTTP requests, both those served and those refused.
 * Some tests hand finished entries to the formatters and compare the text after its time field.
 * Others wrap a handler with ObserveRequests and call it directly: the handler leaves notes
 * through the request's context, and the wrapper turns them into a log line and counts once the
 * handler is done. Those tests redirect the process's standard error before the call, take the
 * text back afterwards, and read the counters from the metrics' exposition.
 */
#include "noven/request_log.h"
#include "platform/http/router.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "noven/request_notes.h"
#include "support/exposition.h"
#include "support/temp_dir.h"

namespace noven {
namespace {

using std::chrono::milliseconds;

// Sends this process's standard error to a file while it lives.
class CapturedStderr {
 public:
  CapturedStderr() : path_(dir_.Child("stderr")) {
    // Keeps the real standard error on a spare descriptor. Once dup2 has pointed standard error at
    // the file, the descriptor from open is no longer needed and is closed.
    saved_ = ::dup(STDERR_FILENO);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
  }
  // Covers a test that leaves early, on a failed ASSERT for instance, without calling Take().
  ~CapturedStderr() { Restore(); }
  // Ends the capture before reading, so whatever is written later goes to the real standard error
  // again. Some tests call it for that alone and drop the text.
  std::string Take() {
    Restore();
    return noven_test::ReadFile(path_);
  }

 private:
  // Runs twice when Take() was called, once there and once in the destructor. Setting saved_ to -1
  // makes the second run do nothing instead of using a closed descriptor.
  void Restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  // Must stay above path_, which the constructor derives from it. The destructor's body puts
  // standard error back before either member is destroyed.
  noven_test::TempDir dir_;
  std::string path_;
  int saved_ = -1;
};

// The line without its time field, which the tests cannot know.
std::string AfterTime(const std::string& line) {
  EXPECT_TRUE(line.starts_with("time=")) << line;
  // Turns "time=T level=INFO" into "level=INFO". With no space in the line, npos + 1 wraps to 0
  // and the whole line comes back, so the comparison that follows shows it.
  return line.substr(line.find(' ') + 1);
}

// An ask as the router hands it to the wrapper.
platform::http::Request PostedAsk() {
  platform::http::Request r;
  r.method = "POST";
  r.path = "/api/v1/pendrava/ask";
  // No router runs before the wrapper in the tests that use this, so the route under which the
  // request is counted is set by hand.
  r.route = r.path;
  return r;
}

TEST(RequestLineTest, HoldsEveryFieldInOrder) {
  // The entries below point at these notes, so the notes must live as long as the table. Most of
  // them start as a copy of this one and keep its session and its 250 ms.
  RequestNotes answered;
  answered.sessionID = "alice-1";
  answered.modelOutcome = "ok";
  answered.modelTook = milliseconds(250);
  RequestNotes marked = answered;
  marked.cutOff = true;
  marked.compression = "failed";
  marked.saveFailed = "user,assistant";
  RequestNotes refused = answered;
  refused.modelOutcome = "error";
  refused.refusal = UpstreamRefusal{400, "Conversation roles must alternate", "s,u,u,a,u"};
  RequestNotes failed;
  failed.sessionID = "carol";
  // The line break must come out as a backslash and an n inside quotes, or one request would
  // spread over two log lines.
  failed.error = "read summary: canceling statement due to statement timeout\nCONTEXT: x";
  RequestNotes gone;
  gone.sessionID = "bob";
  gone.modelOutcome = "cancelled";
  gone.modelTook = milliseconds(40);
  gone.clientGone = true;
  RequestNotes streamFailed = answered;
  streamFailed.modelOutcome = "error";
  streamFailed.error = "the model's stream broke off";
  // The stream had already begun with 200 when it failed. The line therefore carries both numbers:
  // status=502 for the outcome and sent_status=200 for what the client was told.
  streamFailed.streamFailure = 502;
  struct Case {
    std::string name;
    RequestLogEntry entry;
    std::string want;
  };
  const std::string ask = "/api/v1/pendrava/ask";
  const std::string askStream = ask + "/stream";
  // Session, model and model_ms are printed even without notes, as "", none and 0.000; the marks
  // after them appear only when set. Values with spaces, quotes or line breaks are quoted. The 5xx
  // entries are at ERROR, while 404 and 499 stay at INFO.
  const std::vector<Case> cases = {
      {"no notes",
       {"GET", "/nope", 404, 19, milliseconds(2), nullptr},
       "level=INFO msg=request method=GET path=/nope status=404 bytes=19 duration_ms=2.000 "
       "session=\"\" model=none model_ms=0.000\n"},
      {"answered ask",
       {"POST", ask, 200, 57, milliseconds(1500), &answered},
       "level=INFO msg=request method=POST path=/api/v1/pendrava/ask status=200 bytes=57 "
       "duration_ms=1500.000 session=alice-1 model=ok model_ms=250.000\n"},
      {"marked outcomes",
       {"POST", ask, 200, 9, milliseconds(1), &marked},
       "level=INFO msg=request method=POST path=/api/v1/pendrava/ask status=200 bytes=9 "
       "duration_ms=1.000 session=alice-1 model=ok model_ms=250.000 cut_off=true "
       "compress=failed save_failed=user,assistant\n"},
      {"refused by the endpoint",
       {"POST", ask, 502, 40, milliseconds(3), &refused},
       "level=ERROR msg=request method=POST path=/api/v1/pendrava/ask status=502 bytes=40 "
       "duration_ms=3.000 session=alice-1 model=error model_ms=250.000 upstream_status=400 "
       "upstream_error=\"Conversation roles must alternate\" roles=s,u,u,a,u\n"},
      {"server error",
       {"POST", ask, 502, 40, milliseconds(3), nullptr},
       "level=ERROR msg=request method=POST path=/api/v1/pendrava/ask status=502 bytes=40 "
       "duration_ms=3.000 session=\"\" model=none model_ms=0.000\n"},
      {"client gone",
       {"POST", ask, 499, 95, milliseconds(41), &gone},
       "level=INFO msg=request method=POST path=/api/v1/pendrava/ask status=499 bytes=95 "
       "duration_ms=41.000 session=bob model=cancelled model_ms=40.000 client_gone=true\n"},
      {"a failure's cause",
       {"POST", ask, 500, 80, milliseconds(5000), &failed},
       "level=ERROR msg=request method=POST path=/api/v1/pendrava/ask status=500 bytes=80 "
       "duration_ms=5000.000 session=carol model=none model_ms=0.000 "
       "err=\"read summary: canceling statement due to statement timeout\\nCONTEXT: x\"\n"},
      {"stream that failed after it started",
       {"POST", askStream, 502, 310, milliseconds(900), &streamFailed, "", 200},
       "level=ERROR msg=request method=POST path=/api/v1/pendrava/ask/stream status=502 "
       "sent_status=200 bytes=310 duration_ms=900.000 session=alice-1 model=error "
       "model_ms=250.000 err=\"the model's stream broke off\"\n"},
      {"path that needs quoting",
       {"GET", "/a b", 404, 0, milliseconds(0), nullptr},
       "level=INFO msg=request method=GET path=\"/a b\" status=404 bytes=0 duration_ms=0.000 "
       "session=\"\" model=none model_ms=0.000\n"},
  };
  const auto now = std::chrono::system_clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AfterTime(FormatRequestLine(now, c.entry)), c.want);
  }
}

TEST(RequestLineTest, LongPathAndMethodAreCut) {
  // The path has 5001 characters and must be cut, yet its start has to survive so that the line
  // still tells which path was asked for.
  const std::string path = "/" + std::string(5000, 'a');
  std::string line = FormatRequestLine(std::chrono::system_clock::now(),
                                       {"GET", path, 404, 0, milliseconds(0), nullptr});
  EXPECT_LT(line.size(), 800u);
  EXPECT_NE(line.find(" path=/aaa"), std::string::npos) << line;

  // 1 << 20 is 1048576 characters; the method comes from the client just as the path does, so it
  // needs a limit of its own.
  const std::string method(1 << 20, 'M');
  line = FormatRequestLine(std::chrono::system_clock::now(),
                           {method, "/", 501, 0, milliseconds(0), nullptr});
  EXPECT_LT(line.size(), 800u) << "a megabyte method made a megabyte line";
}

TEST(RequestLineTest, TimeIsUtcWhateverTheLocalZone) {
  const char* old = getenv("TZ");
  // Copied at once, because setenv may invalidate the text getenv returned. Afterwards old serves
  // only to tell an unset variable from a set one.
  const std::string saved = old ? old : "";
  // Shanghai is eight hours ahead of UTC, so a formatter using local time would print 23:04:05
  // instead of 15:04:05.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
  using namespace std::chrono;
  // The 7 ms must be padded to three digits, giving ".007Z".
  const system_clock::time_point at = sys_days{2026y / 1 / 2} + 15h + 4min + 5s + 7ms;
  const std::string line = FormatRequestLine(at, {"GET", "/", 200, 0, milliseconds(0), nullptr});
  // The zone belongs to the whole process, so it is put back before the expectation and later
  // tests do not inherit it, whatever the result.
  old ? setenv("TZ", saved.c_str(), 1) : unsetenv("TZ");
  tzset();
  EXPECT_TRUE(line.starts_with("time=2026-01-02T15:04:05.007Z ")) << line;
}

TEST(RequestLineTest, ProbesAreLoggedOnlyWhenTheyFail) {
  struct Case {
    std::string path;
    unsigned status;
    bool logged;
  };
  // A 200 from either of the two probe paths is left out. A failing probe is logged, and so is a
  // 200 from /metrics.
  for (const Case& c : std::vector<Case>{{"/healthz", 200, false},
                                         {"/readyz", 200, false},
                                         {"/readyz", 503, true},
                                         {"/healthz", 405, true},
                                         {"/metrics", 200, true},
                                         {"/api/v1/pendrava/ask", 200, true},
                                         {"/healthz/", 404, true}}) {
    SCOPED_TRACE(c.path + " " + std::to_string(c.status));
    EXPECT_EQ(ShouldLogRequest(c.path, c.status), c.logged);
  }
}

TEST(ObserveRequestsTest, NotesOfTheHandlerReachTheLineAndTheMetrics) {
  Metrics metrics;
  platform::http::Handler handler = ObserveRequests(
      [](platform::http::ResponseWriter& w, platform::http::Request& r) {
        // The probe ends here with no notes, to show that a passing one is counted but not logged.
        if (r.path == "/readyz") return w.WriteHeader(200);
        // The context is the one the wrapper gave the request; it leads each note to this
        // request's notebook and metrics.
        NoteSession(*r.context, "s-1");
        // Both calls are counted, but only the one with purpose "answer" supplies the line's
        // outcome and time: error and 20.000, not ok and 10.000.
        NoteModelCall(*r.context, "compress", "ok", milliseconds(10));
        NoteModelCall(*r.context, "answer", "error", milliseconds(20));
        NoteAnswerCutOff(*r.context);
        w.WriteHeader(502);
        w.Write("{}");
      },
      &metrics);

  CapturedStderr err;
  for (std::string path : {"/api/v1/pendrava/ask", "/readyz"}) {
    platform::http::ResponseWriter w;
    platform::http::Request r;
    r.method = "POST";
    r.path = path;
    r.route = path;  // as the router names an exact route
    handler(w, r);
  }
  const std::string lines = err.Take();

  EXPECT_EQ(lines.find("/readyz"), std::string::npos) << "a passing probe was logged: " << lines;
  // Two requests went through, so exactly one newline means that the probe left no line.
  ASSERT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;
  // Matched in pieces, because the measured duration and the generated request id differ from run
  // to run. The 2 bytes are the body "{}".
  EXPECT_NE(lines.find(" level=ERROR msg=request method=POST path=/api/v1/pendrava/ask status=502 "
                       "bytes=2 duration_ms="),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find(" session=s-1 model=error model_ms=20.000 cut_off=true request_id="),
            std::string::npos)
      << "the answer call, not the compression, belongs in the line: " << lines;

  noven_test::Exposition e = noven_test::ParseExposition(metrics.Exposition());
  EXPECT_EQ(
      e.Value("noven_http_requests_total", {{"route", "/api/v1/pendrava/ask"}, {"status", "502"}}),
      1);
  // The probe that left no line is still counted.
  EXPECT_EQ(e.Value("noven_http_requests_total", {{"route", "/readyz"}, {"status", "200"}}), 1);
  EXPECT_EQ(e.Value("noven_model_calls_total", {{"purpose", "compress"}, {"outcome", "ok"}}), 1);
  EXPECT_EQ(e.Value("noven_answers_cut_off_total"), 1);
}

// Each route is counted under its pattern, whatever its path held, and
// every path no route serves under the one label "other".
TEST(ObserveRequestsTest, RequestsAreCountedByTheRouteThatServedThem) {
  platform::http::Router router;
  router.Handle("/api/v1/pendrava/sessions/{session_id}/messages",
                [](platform::http::ResponseWriter& w, platform::http::Request&) { w.Write("[]"); });
  router.Handle("/healthz", [](platform::http::ResponseWriter&, platform::http::Request&) {});
  Metrics metrics;
  // The router sets the request's route while it serves, so the wrapper can pick the label only
  // after the inner call has returned. No route is set by hand here.
  platform::http::Handler handler =
      ObserveRequests([&router](platform::http::ResponseWriter& w,
                                platform::http::Request& r) { router.Serve(w, r); },
                      &metrics);

  CapturedStderr err;
  // The two messages paths share one pattern. "/nope" and "sessions/c", which lacks the
  // "/messages" part, get 404, and "/./healthz" is redirected with 301 instead of being served, so
  // these three fall under "other".
  for (std::string path :
       {"/api/v1/pendrava/sessions/a/messages", "/api/v1/pendrava/sessions/b/messages", "/healthz",
        "/nope", "/api/v1/pendrava/sessions/c", "/./healthz"}) {
    platform::http::ResponseWriter w;
    platform::http::Request r;
    r.method = "GET";
    r.path = path;
    handler(w, r);
  }
  // Only ends the capture; this test is about the counters.
  err.Take();

  noven_test::Exposition e = noven_test::ParseExposition(metrics.Exposition());
  const std::string messages = "/api/v1/pendrava/sessions/{session_id}/messages";
  EXPECT_EQ(e.Value("noven_http_requests_total", {{"route", messages}, {"status", "200"}}), 2);
  EXPECT_EQ(e.Value("noven_http_requests_total", {{"route", "/healthz"}, {"status", "200"}}), 1);
  EXPECT_EQ(e.Value("noven_http_requests_total", {{"route", "other"}, {"status", "404"}}), 2);
  EXPECT_EQ(e.Value("noven_http_requests_total", {{"route", "other"}, {"status", "301"}}), 1);
  // Searches the raw text as well, since a path could also slip into a label that the lookups
  // above do not ask for.
  const std::string text = metrics.Exposition();
  for (std::string path : {"sessions/a", "sessions/b", "sessions/c", "/nope"}) {
    EXPECT_EQ(text.find(path), std::string::npos) << "a path became a label: " << path;
  }
}

TEST(ObserveRequestsTest, ClientGoneIsRecordedAs499WhateverWasWritten) {
  Metrics metrics;
  platform::http::Handler handler = ObserveRequests(
      [](platform::http::ResponseWriter& w, platform::http::Request& r) {
        NoteSession(*r.context, "s-2");
        NoteModelCall(*r.context, "answer", "cancelled", milliseconds(20));
        NoteAskEnded(*r.context, "cancelled");
        // This note overrides the written status both in the line and in the counter, and it keeps
        // the level at INFO although a 502 was written.
        NoteClientGone(*r.context);
        w.WriteHeader(502);  // what the handler answers, for nobody to read
        w.Write("{}");
      },
      &metrics);

  CapturedStderr err;
  platform::http::ResponseWriter w;
  platform::http::Request r = PostedAsk();
  handler(w, r);
  const std::string lines = err.Take();

  EXPECT_NE(lines.find(" level=INFO msg=request method=POST path=/api/v1/pendrava/ask status=499 "
                       "bytes=2 duration_ms="),
            std::string::npos)
      << "a learner leaving is logged as an error or with the written status: " << lines;
  EXPECT_NE(lines.find(" session=s-2 model=cancelled model_ms=20.000 client_gone=true request_id="),
            std::string::npos)
      << lines;

  noven_test::Exposition e = noven_test::ParseExposition(metrics.Exposition());
  EXPECT_EQ(
      e.Value("noven_http_requests_total", {{"route", "/api/v1/pendrava/ask"}, {"status", "499"}}),
      1);
  // A status that was never counted has no series at all, so the lookup must come back empty
  // rather than as 0.
  EXPECT_FALSE(
      e.Value("noven_http_requests_total", {{"route", "/api/v1/pendrava/ask"}, {"status", "502"}})
          .has_value())
      << "the unread 502 was counted";
  // Comes from NoteAskEnded; the count of asks is separate from the count of requests.
  EXPECT_EQ(e.Value("noven_asks_total", {{"outcome", "cancelled"}}), 1);
}

// A request's parts may run on other threads than its handler's: a
// helper the handler starts with the request's context knows the request
// by its id and notes for it all the same. A note that comes after the
// line went out is too late for it, and must cost nothing worse.
TEST(ObserveRequestsTest, NotesMadeOnAnotherThreadReachTheLine) {
  Metrics metrics;
  // Fulfilled once the wrapped handler has returned, which holds the late thread's notes back
  // until the line has been written.
  std::promise<void> lineWritten;
  std::thread late;
  std::string idSeenByHelper;
  platform::http::Handler handler = ObserveRequests(
      [&](platform::http::ResponseWriter& w, platform::http::Request& r) {
        // The threads hold the context through their own shared_ptr, because the late one uses it
        // after the handler has returned.
        std::shared_ptr<const platform::Context> ctx = r.context;
        std::thread helper([ctx, &idSeenByHelper] {
          idSeenByHelper = RequestIdOf(*ctx);
          NoteSession(*ctx, "s-3");
          NoteModelCall(*ctx, "answer", "ok", milliseconds(30));
          NoteSaveFailed(*ctx, "user");
        });
        // Joined inside the handler, so the helper's notes are complete before the wrapper builds
        // the line.
        helper.join();
        // Kept in a variable of the test, since this thread must outlive the handler. Joining it
        // in here would deadlock: it waits for a signal that is given only after the handler
        // returns.
        late = std::thread([ctx, written = lineWritten.get_future()]() mutable {
          written.wait();
          NoteSaveFailed(*ctx, "assistant");
          NoteClientGone(*ctx);
        });
        w.Write("{}");
      },
      &metrics);

  CapturedStderr err;
  platform::http::ResponseWriter w;
  platform::http::Request r = PostedAsk();
  r.headers.emplace_back("X-Request-Id", "proxy-7");
  handler(w, r);
  lineWritten.set_value();
  // Joined before the log and the metrics are read, so that any harm the late notes could do would
  // show in them.
  late.join();
  const std::string lines = err.Take();

  EXPECT_EQ(idSeenByHelper, "proxy-7") << "the helper thread did not know its request";
  EXPECT_NE(lines.find(" status=200 bytes=2 duration_ms="), std::string::npos) << lines;
  const std::string noted = " session=s-3 model=ok model_ms=30.000 save_failed=user";
  // The line has to end this way: neither ",assistant" nor client_gone=true from the late thread
  // may appear.
  EXPECT_TRUE(lines.ends_with(noted + " request_id=proxy-7\n"))
      << "the helper thread's notes did not reach the request's line: " << lines;
  noven_test::Exposition e = noven_test::ParseExposition(metrics.Exposition());
  EXPECT_EQ(e.Value("noven_model_calls_total", {{"purpose", "answer"}, {"outcome", "ok"}}), 1);
  // Had the late NoteClientGone still counted, this request would stand under 499 instead of 200.
  EXPECT_EQ(
      e.Value("noven_http_requests_total", {{"route", "/api/v1/pendrava/ask"}, {"status", "200"}}),
      1)
      << "a note made after the request was counted changed how it was counted";
}

// The server cancels the context it gave the request when the client goes
// away; the context the handler sees must end with it, and the request
// goes back to the server as it came.
TEST(ObserveRequestsTest, HandlersContextEndsWithTheServersOwn) {
  auto served = platform::Context::WithCancel(platform::Context::Background());
  // Empty until the handler runs, which keeps "never ran" apart from "ran, but its context had not
  // ended".
  std::optional<bool> endedWithTheServer;
  platform::http::Handler handler = ObserveRequests(
      [&](platform::http::ResponseWriter&, platform::http::Request& r) {
        served->Cancel();  // the client went away
        // Asked right after the cancel on the same thread, so the end of the server's context must
        // already show in the one the wrapper derived from it.
        endedWithTheServer = r.context->Done();
      },
      nullptr);

  CapturedStderr err;
  platform::http::ResponseWriter w;
  platform::http::Request r;
  r.method = "GET";
  r.path = "/nope";
  r.context = served;
  handler(w, r);
  err.Take();

  ASSERT_TRUE(endedWithTheServer.has_value()) << "the handler never ran";
  EXPECT_TRUE(*endedWithTheServer) << "the handler's work would outlive its client";
  // The wrapper swaps in its own context for the handler and must put the server's pointer back
  // afterwards.
  EXPECT_EQ(r.context, served) << "the server's request kept the wrapper's context";
}

TEST(RefusedLineTest, SaysWhatWasReadOfTheRequestAndCutsIt) {
  struct Case {
    std::string name;
    platform::http::RefusedRequest refused;
    std::string wanted;  // the line after its time field
  };
  const std::string huge(1 << 20, 'M');
  // A method or target that was not read is left out rather than printed as "". A quote inside the
  // target is escaped with a backslash, so the field still ends where it should.
  const std::vector<Case> cases = {
      {"head read whole",
       {501, "POST", "/api/v1/pendrava/ask?x=1", "127.0.0.1:50312"},
       "level=WARN msg=refused status=501 method=POST target=\"/api/v1/pendrava/ask?x=1\" "
       "peer=127.0.0.1:50312\n"},
      {"head not read",
       {431, "", "", "[::1]:4000"},
       "level=WARN msg=refused status=431 peer=[::1]:4000\n"},
      {"a quote in the target",
       {400, "GET", "/a\"b", "10.0.0.1:1"},
       "level=WARN msg=refused status=400 method=GET target=\"/a\\\"b\" peer=10.0.0.1:1\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(AfterTime(FormatRefusedLine(std::chrono::system_clock::now(), c.refused)), c.wanted);
  }
  // Both fields are a megabyte long here, and each has to be cut for the line to stay under the
  // limit.
  const std::string line =
      FormatRefusedLine(std::chrono::system_clock::now(), {400, huge, "/" + huge, "127.0.0.1:1"});
  EXPECT_LT(line.size(), 1200u) << "a megabyte method or target made a megabyte line";
}

TEST(ObserveRefusalsTest, CountsEachRefusalByStatusAndLogsIt) {
  Metrics metrics;
  auto told = ObserveRefusals(&metrics);
  CapturedStderr err;
  told({431, "", "", "127.0.0.1:1"});
  told({400, "GET", "/", "127.0.0.1:2"});
  told({400, "", "", "127.0.0.1:3"});
  // Without metrics the refusal is still logged, which makes four lines but only three counts.
  ObserveRefusals(nullptr)({501, "", "", "127.0.0.1:4"});
  const std::string lines = err.Take();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 4) << lines;

  noven_test::Exposition e = noven_test::ParseExposition(metrics.Exposition());
  EXPECT_EQ(e.Value("noven_http_refused_total", {{"status", "400"}}), 2);
  EXPECT_EQ(e.Value("noven_http_refused_total", {{"status", "431"}}), 1);
  // The 501 above went to the observer without metrics, so this series must stand at 0 instead of
  // being absent.
  EXPECT_EQ(e.Value("noven_http_refused_total", {{"status", "501"}}), 0)
      << "every refusal status shows at zero from the start";
}

// Takes every piece; refuses those after the first `accepted` ones.
class PieceSink final : public platform::http::ResponseStream {
 public:
  explicit PieceSink(int accepted) : accepted_(accepted) {}
  // Starting the response always succeeds and does not use up any of the accepted pieces.
  platform::Status Start(const platform::http::ResponseWriter&) override {
    return platform::Ok();
  }
  platform::Status Send(std::string_view) override {
    // With accepted 2 the tests are 2 > 0, 1 > 0 and then 0 > 0, so the third piece is refused;
    // the count goes on falling below zero, and so do the refusals.
    if (accepted_-- > 0) return platform::Ok();
    return platform::Fail("the client left");
  }

 private:
  int accepted_;
};

TEST(RequestLineTest, BytesAreThoseTheClientGets) {
  {
    platform::http::Request head;
    head.method = "HEAD";
    platform::http::ResponseWriter w;
    w.Write("<html>page</html>");
    // The writer holds 17 bytes either way; the method alone decides whether they count as sent.
    EXPECT_EQ(BodyBytesSent(head, w), 0u) << "HEAD was logged with the body it never sent";
    head.method = "GET";
    EXPECT_EQ(BodyBytesSent(head, w), 17u);
  }
  platform::http::Request get;
  get.method = "POST";
  PieceSink sink(2);
  platform::http::ResponseWriter w(&sink);
  ASSERT_TRUE(w.WriteChunk("event: delta\n\n"));
  // Stays in the writer until Flush() sends it as the second piece, the last one the sink accepts.
  w.Write("12345");
  ASSERT_TRUE(w.Flush());
  EXPECT_FALSE(w.WriteChunk("never sent"));
  // 14 bytes of the event and 5 of "12345" make 19; the 10 bytes of the refused piece are left
  // out.
  EXPECT_EQ(BodyBytesSent(get, w), 19u) << "a stream's line counts the pieces that went out";
}

TEST(RequestNotesTest, NotesOutsideARequestDoNothing) {
  auto notebook = std::make_shared<RequestNotebook>(nullptr);
  // Created before the stray notes below, so a note that ended up in the wrong notebook would show
  // in this one.
  auto request = WithRequestNotes(platform::Context::Background(), notebook);
  // Another request's context, or none carrying notes at all.
  auto outside = platform::Context::WithCancel(platform::Context::Background());
  NoteSession(*outside, "x");
  NoteModelCall(*outside, "answer", "ok", milliseconds(1));
  NoteAnswerCutOff(*outside);
  NoteCompression(*outside, "ok");
  NoteSaveFailed(*outside, "user");
  NoteAskEnded(*outside, "ok");
  NoteClientGone(*outside);
  // Outside a request the lookups give null or an empty id, so whoever uses them has to allow for
  // that.
  EXPECT_EQ(RequestMetrics(*outside), nullptr);
  EXPECT_EQ(RequestNotebookOf(*outside), nullptr);
  EXPECT_EQ(RequestIdOf(*outside), "");

  NoteCompression(*request, "failed");
  NoteSaveFailed(*request, "user");
  // A second failed role is added after a comma and does not replace the first.
  NoteSaveFailed(*request, "assistant");
  const RequestNotes notes = notebook->Read();
  EXPECT_EQ(notes.compression, "failed");
  EXPECT_EQ(notes.saveFailed, "user,assistant") << "a failed role was forgotten";
  EXPECT_TRUE(notes.sessionID.empty()) << "a note made outside the request leaked in";
  EXPECT_FALSE(notes.clientGone) << "a note made outside the request leaked in";
}

TEST(ObserveRequestsTest, EachRequestCarriesAnIdInItsResponseAndItsLine) {
  platform::http::Handler handler = ObserveRequests(
      [](platform::http::ResponseWriter& w, platform::http::Request&) { w.WriteHeader(404); },
      nullptr);
  struct Case {
    std::string name;
    // No value means the header is not sent at all, which differs from sending it empty; both must
    // lead to a generated id.
    std::optional<std::string> sent;
    bool kept;  // the client's id is used as it is
  };
  // 64 characters is the longest id that is kept. An id that is too long or holds a forbidden
  // character is replaced whole, not cut or escaped.
  const std::vector<Case> cases = {
      {"none sent", std::nullopt, false},
      {"a proxy's id", "req-7f3a.b_c", true},
      {"64 characters", std::string(64, 'a'), true},
      {"65 characters", std::string(65, 'a'), false},
      {"a space", "two words", false},
      {"a quote that would break the line", "a\"b", false},
      {"empty", "", false},
  };
  // Lives across all the cases, so that the five generated ids are compared with one another.
  std::set<std::string> generated;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh capture for each case, so the text taken holds this request's line alone.
    CapturedStderr err;
    platform::http::ResponseWriter w;
    platform::http::Request r;
    r.method = "GET";
    r.path = "/nope";
    // Sent in lower case on purpose: the wrapper must find the header whatever its case.
    if (c.sent) r.headers.emplace_back("x-request-id", *c.sent);
    handler(w, r);
    const std::string line = err.Take();
    std::optional<std::string_view> echoed = w.Header("X-Request-Id");
    ASSERT_TRUE(echoed.has_value()) << "the response does not carry the id";
    const std::string id(*echoed);
    if (c.kept) {
      EXPECT_EQ(id, *c.sent);
    } else {
      // A generated id is 16 lower-case hexadecimal digits.
      EXPECT_EQ(id.size(), 16u) << id;
      EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
      EXPECT_TRUE(generated.insert(id).second) << "two requests were given one id";
    }
    // The id closes the line and must equal the one in the response, so that a client's report can
    // be matched to its log line.
    EXPECT_TRUE(line.ends_with(" request_id=" + id + "\n")) << line;
  }
}

}  // namespace
}  // namespace noven
