// What an operator sees of the real binary: readiness, the request log on
// standard error, the metrics, the start-up warnings and -version.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "platform/json_writer.h"
#include "support/command.h"
#include "support/exposition.h"
#include "support/mock_llm.h"
#include "support/raw_http.h"
#include "support/readyz_probe.h"
#include "support/service.h"
#include "support/temp_dir.h"

namespace noven_test {
namespace {

using std::chrono::seconds;

// Also the value the metrics tests expect in the route label, so the request path and the label
// must stay the same text.
constexpr char kAskPath[] = "/api/v1/pendrava/ask";

std::string AskBody(const std::string& session, const std::string& question) {
  platform::json::Writer w;
  w.BeginObject().Key("session_id").String(session).Key("question").String(question);
  return w.EndObject().Take();
}

// The request-log test expects this status and error text back as upstream_status=500 and
// upstream_error=down, while the learner's ask itself ends in 502. Change the reply here and that
// pattern has to follow.
ScriptedReply ModelDown() {
  ScriptedReply reply;
  reply.status = 500;
  reply.body = R"({"error":"down"})";
  return reply;
}

// The request-log lines of standard error.
std::vector<std::string> RequestLines(const std::string& err) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Only text that ends in a newline counts as a line: "a\nb" yields "a" and drops "b", so a line
  // still being written is never matched half finished.
  for (std::size_t end; (end = err.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string line = err.substr(start, end - start);
    // The spaces on both sides make this match the whole field, which leaves out start-up warnings
    // and the refusals logged as msg=refused.
    if (line.find(" msg=request ") != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// Gives each test its own directory, mock model and service. Start must run before Get, Ask or
// Scrape, because service_ is null until then and all three read its port.
class OperationsTest : public ::testing::Test {
 protected:
  // May be called again within one test, as the table-driven tests do for each case. The new
  // service is made first and only then replaces the old Service object; the directory and the
  // mock are kept across cases.
  void Start(std::vector<std::pair<std::string, std::optional<std::string>>> env = {}) {
    InstallSamplePrompts(dir_.path());
    service_ = Service::StartServing(dir_.path(), llm_.url(), std::nullopt, env);
  }
  std::optional<HttpReply> Get(const std::string& path) {
    return HttpExchange(service_->port(), BuildRequest("GET", path), seconds(10));
  }
  // The service passes the question on to llm_, so a test queues its scripted replies beforehand,
  // in the order of the asks that will use them.
  std::optional<HttpReply> Ask(const std::string& session, const std::string& question) {
    return HttpExchange(service_->port(),
                        BuildRequest("POST", kAskPath, AskBody(session, question)), seconds(60));
  }
  // Returns a value, so it cannot use the fatal ASSERT macros. Without a reply it records a
  // failure and returns an empty Exposition, and the calling test goes on. A scrape is itself a
  // request and shows up in the counts of the next one.
  Exposition Scrape() {
    auto reply = Get("/metrics");
    EXPECT_TRUE(reply && reply->status == 200);
    if (!reply) return {};
    EXPECT_EQ(reply->Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    Exposition e = ParseExposition(reply->body);
    // Each problem becomes a failure of its own and none is fatal, so one run shows everything
    // wrong with the page.
    for (const std::string& p : e.problems) ADD_FAILURE() << "exposition: " << p;
    return e;
  }

  // Members are destroyed in reverse order: the service goes first, then the mock it calls, then
  // the directory its files are in. Keep service_ last.
  TempDir dir_;
  MockLlm llm_;
  std::unique_ptr<Service> service_;
};

// Breaks one check at a time on a single running service. The prompt file is put back, the dropped
// table is not, so the store part has to come after the others.
TEST_F(OperationsTest, ReadyzNamesEachFailingCheck) {
  Start();
  auto ready = Get("/readyz");
  ASSERT_TRUE(ready.has_value());
  EXPECT_EQ(ready->status, 200) << ready->body;
  // Compares the whole body as text, which pins the key order, the spacing and the set of checks.
  // A new readiness check must be added here too.
  EXPECT_EQ(
      ready->body,
      R"({"status":"ready","failing":[],"checks":{"prompts":"ok","store":"ok","model":"ok","disk":"ok"}})");
  EXPECT_EQ(ready->Header("Content-Type"), "application/json");

  // The prompt files are read afresh: one gone makes the service unready.
  std::filesystem::rename(dir_.Child("prompts/system.md"), dir_.Child("system.md.away"));
  auto noPrompts = Get("/readyz");
  ASSERT_TRUE(noPrompts.has_value());
  EXPECT_EQ(noPrompts->status, 503);
  EXPECT_NE(noPrompts->body.find(R"("failing":["prompts"])"), std::string::npos) << noPrompts->body;
  // Anyone may read /readyz: the file is named in the log alone.
  EXPECT_EQ(noPrompts->body.find("system.md"), std::string::npos) << noPrompts->body;
  EXPECT_NE(service_->Stderr().find("status=503"), std::string::npos);
  // The match stops before the system's own error text, so only the check's name and the file's
  // path are fixed.
  EXPECT_NE(service_->Stderr().find("err=\"prompts: open prompts/system.md: "), std::string::npos)
      << "the log does not name the file: " << service_->Stderr();
  // Without this the store part below would fail for the wrong reason: the list would name prompts
  // as well, and ["store"] alone would not be found.
  std::filesystem::rename(dir_.Child("system.md.away"), dir_.Child("prompts/system.md"));
  EXPECT_EQ(Get("/readyz")->status, 200) << "readiness must come back with the file";

  // A store whose tables are gone no longer answers its trivial query.
  sqlite3* db = nullptr;
  // A second connection to the file the running service uses, so the table disappears without the
  // service taking part.
  ASSERT_EQ(sqlite3_open(dir_.Child("data/noven.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DROP TABLE session_summary", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  auto noStore = Get("/readyz");
  ASSERT_TRUE(noStore.has_value());
  EXPECT_EQ(noStore->status, 503);
  EXPECT_NE(noStore->body.find(R"("failing":["store"])"), std::string::npos) << noStore->body;
  // The table's name serves as the marker for SQLite's error text: it must be missing from the
  // body here and present in the log just below.
  EXPECT_EQ(noStore->body.find("session_summary"), std::string::npos)
      << "the driver's text reached the body: " << noStore->body;
  EXPECT_NE(service_->Stderr().find("session_summary"), std::string::npos)
      << "the driver's text did not reach the log: " << service_->Stderr();

  // The store is still broken at this point and /readyz is failing, which is what gives a 200 from
  // /healthz its meaning.
  EXPECT_EQ(Get("/healthz")->status, 200) << "/healthz must keep meaning only 'it serves'";
  auto post = HttpExchange(service_->port(), BuildRequest("POST", "/readyz", "x"));
  ASSERT_TRUE(post.has_value());
  EXPECT_EQ(post->status, 405);
}

// Each case empties one variable and leaves the other as the fixture sets it, so the problem text
// can name just the one. The same text must appear in the reply and in the log.
TEST_F(OperationsTest, ReadyzNamesMissingModelSettings) {
  struct Case {
    std::string unset;
    std::string problem;
  };
  for (const Case& c : std::vector<Case>{{"Secret_Token_Key", "Secret_Token_Key is not set"},
                                         {"Secret_Token_Url", "Secret_Token_Url is not set"}}) {
    SCOPED_TRACE(c.unset);
    // The variable is given an empty value rather than removed, and the expected text still says
    // "is not set": empty counts as missing.
    Start({{c.unset, std::string()}});
    auto reply = Get("/readyz");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 503);
    EXPECT_NE(reply->body.find(R"("failing":["model"])"), std::string::npos) << reply->body;
    EXPECT_NE(reply->body.find(c.problem), std::string::npos) << reply->body;
    const std::string err = service_->Stderr();
    EXPECT_NE(err.find("level=WARN msg=\"model settings are missing"), std::string::npos) << err;
    EXPECT_NE(err.find(c.problem), std::string::npos) << err;
    EXPECT_NE(err.find("msg=request method=GET path=/readyz status=503"), std::string::npos)
        << "a failing probe must be logged: " << err;
  }
}

// Settings an ask could never work with make the service unready, while
// it starts and serves all the same: the model's variables are read as
// every call reads them, nothing trimmed.
TEST_F(OperationsTest, ReadyzFailsOnWhatAnAskCouldNeverUse) {
  // An empty warning means that the log is not looked at for that case; it does not assert that
  // the log is free of warnings.
  struct Case {
    std::string name;
    Service::Env env;
    std::string failing, problem, warning;
  };
  const std::vector<Case> cases = {
      {"a URL that is not one",
       {{"Secret_Token_Url", "not a url"}},
       "model",
       "Secret_Token_Url is not an http(s) URL",
       "level=WARN msg=\"model settings cannot be used;"},
      {"a key of one space",
       {{"Secret_Token_Key", " "}},
       "model",
       "Secret_Token_Key is only white space",
       "level=WARN msg=\"model settings cannot be used;"},
      {"less free space than asked for",
       {{"NOVEN_MIN_FREE_MB", "16777216"}},  // 16 TiB: no test disk has it
       "disk",
       "less than 16777216 MB free for the data directory",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start(c.env);
    auto reply = Get("/readyz");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 503);
    // The closing bracket is part of the match, so the case's check must be the only one failing:
    // "disk" gives "failing":["disk"].
    EXPECT_NE(reply->body.find(R"("failing":[")" + c.failing + R"("])"), std::string::npos)
        << reply->body;
    EXPECT_NE(reply->body.find(c.problem), std::string::npos) << reply->body;
    // The disk problem speaks of "the data directory"; the reply must not reveal where that
    // directory is.
    EXPECT_EQ(reply->body.find(dir_.path()), std::string::npos) << reply->body;
    EXPECT_EQ(Get("/healthz")->status, 200);
    if (!c.warning.empty()) {
      EXPECT_NE(service_->Stderr().find(c.warning), std::string::npos) << service_->Stderr();
    }
  }
}

// A store held by another connection's write lock would keep /readyz as
// long as SQLite's busy time-out (5 s); the check's deadline answers first,
// every time it is asked, and readiness returns with the lock's release.
TEST_F(OperationsTest, ReadyzAnswersWithinTwoSecondsBehindALockedStore) {
  Start();
  // Shows that the service was ready before the lock, so the failures that follow come from the
  // lock alone.
  ASSERT_EQ(Get("/readyz")->status, 200);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(dir_.Child("data/noven.db").c_str(), &db), SQLITE_OK);
  // EXCLUSIVE takes the lock at once, whereas a plain BEGIN would take none until its first
  // statement.
  ASSERT_EQ(sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  const ReadyzGet get = [this] { return Get("/readyz"); };
  ExpectReadyzFailsFastOnAHungStore(get, 3);
  // The transaction changed nothing, so the commit only releases the lock. It has to come before
  // the wait for readiness below.
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  ExpectReadyzComesBack(get, 20);
}

TEST_F(OperationsTest, RequestLogHasOneLinePerRequestWithItsFields) {
  Start();
  // The queue order decides the outcomes: the first ask is answered and the second meets the
  // model's 500.
  llm_.Enqueue(ScriptedReply::Answer("first"));
  llm_.Enqueue(ModelDown());
  auto ok = Ask("alice-1", "hello?");
  ASSERT_TRUE(ok && ok->status == 200);
  auto failed = Ask("bob_2", "again?");
  ASSERT_TRUE(failed && failed->status == 502);
  ASSERT_EQ(Get("/healthz")->status, 200);
  ASSERT_EQ(Get("/readyz")->status, 200);
  ASSERT_EQ(Get("/nope")->status, 404);

  const std::string err = service_->Stderr();
  std::vector<std::string> lines = RequestLines(err);
  // Five requests leave three lines, since the passing /healthz and /readyz are left out. The loop
  // below indexes lines by pattern and relies on this count being fatal when it is wrong.
  ASSERT_EQ(lines.size(), 3u) << "passing probes must not be logged:\n" << err;
  const std::string ts = R"(time=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )";
  const std::string ms = R"(\d+\.\d{3})";
  const std::string id = R"( request_id=[0-9a-f]{16})";
  // In the order the requests were made. The byte counts are taken from the bodies received, so
  // the log must report the size the client really got. The /nope request has no session and calls
  // no model, hence the empty quotes, model=none and 0.000.
  const std::vector<std::string> patterns = {
      ts + "level=INFO msg=request method=POST path=/api/v1/pendrava/ask status=200 bytes=" +
          std::to_string(ok->body.size()) + " duration_ms=" + ms +
          " session=alice-1 model=ok model_ms=" + ms + id,
      ts + "level=ERROR msg=request method=POST path=/api/v1/pendrava/ask status=502 bytes=" +
          std::to_string(failed->body.size()) + " duration_ms=" + ms +
          " session=bob_2 model=error model_ms=" + ms +
          " upstream_status=500 upstream_error=down roles=s,u"
          " err=\"API request failed with status code: 500\"" + id,
      ts + "level=INFO msg=request method=GET path=/nope status=404 bytes=19 duration_ms=" + ms +
          " session=\"\" model=none model_ms=0.000" + id,
  };
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    // regex_match needs the entire line to fit, so an added, missing or reordered field fails, not
    // just a wrong value.
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i])))
        << "line " << i << ": " << lines[i] << "\nwanted: " << patterns[i];
  }
  // Standard output keeps what it always printed: the start-up line, and
  // the model's failure.
  EXPECT_EQ(service_->Stdout(),
            "The noven server on 127.0.0.1:" + std::to_string(service_->port()) +
                "The AskLLM error:\nAPI request failed with status code: 500");
}

TEST_F(OperationsTest, MetricsCountAKnownSequenceOfAsks) {
  Start();
  // The counters are compared as differences between two scrapes, so whatever start-up already
  // counted does not matter.
  Exposition before = Scrape();
  llm_.Enqueue(ScriptedReply::Answer("one"));
  llm_.Enqueue(ScriptedReply::Answer("two"));
  llm_.Enqueue(ModelDown());
  ASSERT_EQ(Ask("s1", "a")->status, 200);
  ASSERT_EQ(Ask("s1", "b")->status, 200);
  ASSERT_EQ(Ask("s2", "c")->status, 502);
  // An empty object is refused before any model call, which is why three queued replies are enough
  // for four POSTs.
  ASSERT_EQ(HttpExchange(service_->port(), BuildRequest("POST", kAskPath, "{}"))->status, 400);
  ASSERT_EQ(Get("/healthz")->status, 200);
  Exposition after = Scrape();

  // A series missing from a scrape counts as 0, so one that first appears after the asks still
  // gives its full number.
  auto delta = [&](const std::string& name, const SampleLabels& labels) {
    return after.Value(name, labels).value_or(0) - before.Value(name, labels).value_or(0);
  };
  const std::string ask = kAskPath;
  struct Want {
    std::string name;
    SampleLabels labels;
    double delta;
  };
  // The ask route sees 2 + 1 + 1 = 4 requests, but the model only 3 calls, as the 400 never gets
  // that far, and only the 2 answered asks save a turn. /metrics rises by 1: the first scrape is
  // counted after its page was made, and the second is not yet on its own page. The rows of 0
  // require the series to exist before anything has happened to it.
  const std::vector<Want> wants = {
      {"noven_http_requests_total", {{"route", ask}, {"status", "200"}}, 2},
      {"noven_http_requests_total", {{"route", ask}, {"status", "502"}}, 1},
      {"noven_http_requests_total", {{"route", ask}, {"status", "400"}}, 1},
      {"noven_http_requests_total", {{"route", "/healthz"}, {"status", "200"}}, 1},
      {"noven_http_requests_total", {{"route", "/metrics"}, {"status", "200"}}, 1},
      {"noven_http_request_duration_seconds_count", {{"route", ask}}, 4},
      {"noven_model_calls_total", {{"purpose", "answer"}, {"outcome", "ok"}}, 2},
      {"noven_model_calls_total", {{"purpose", "answer"}, {"outcome", "error"}}, 1},
      {"noven_model_call_duration_seconds_count", {{"purpose", "answer"}}, 3},
      {"noven_asks_total", {{"outcome", "ok"}}, 2},
      {"noven_asks_total", {{"outcome", "upstream"}}, 1},
      {"noven_compressions_total", {{"outcome", "ok"}}, 0},
      {"noven_failed_saves_total", {{"role", "user"}}, 0},
      {"noven_store_operation_seconds_count", {{"op", "save_turn"}}, 2},
      {"noven_store_operation_seconds_count", {{"op", "delete"}}, 0},
  };
  for (const Want& w : wants) {
    SCOPED_TRACE(w.name);
    // Needed because delta reads a missing series as 0, so a row that wants 0 would pass without
    // it.
    ASSERT_TRUE(after.Value(w.name, w.labels).has_value()) << "series missing";
    EXPECT_EQ(delta(w.name, w.labels), w.delta);
  }
  // Value returns an optional, and an empty one does not equal 0, so this fails too when the gauge
  // is missing.
  EXPECT_EQ(after.Value("noven_asks_in_flight"), 0);
  // SQLite opens its read connections as reads need them, and keeps them.
  EXPECT_GE(after.Value("noven_store_pool_connections", {{"state", "idle"}}).value_or(0), 1);
  EXPECT_EQ(after.Value("noven_store_pool_connections", {{"state", "in_use"}}), 0);
  EXPECT_EQ(after.Value("noven_store_pool_waiting"), 0);
  EXPECT_EQ(after.types["noven_open_connections"], "gauge");
  EXPECT_GE(after.Value("noven_open_connections").value_or(0), 1)
      << "the scrape's own connection is not counted";

  auto post = HttpExchange(service_->port(), BuildRequest("POST", "/metrics", "x"));
  ASSERT_TRUE(post.has_value());
  EXPECT_EQ(post->status, 405);
}

// What the HTTP layer refuses never reaches a route, yet an operator must
// see it: a proxy that mangles requests shows here first.
TEST_F(OperationsTest, RefusedRequestsAreCountedAndLogged) {
  Start();
  Exposition before = Scrape();
  // Sent as raw bytes, since these requests are malformed on purpose: this one has no valid
  // request line, and the next names a transfer coding that is answered with 501.
  auto garbage = HttpExchange(service_->port(), "GARBAGE\r\n\r\n");
  ASSERT_TRUE(garbage.has_value());
  ASSERT_EQ(garbage->status, 400);
  auto gzip = HttpExchange(service_->port(),
                           "POST /api/v1/pendrava/ask HTTP/1.1\r\nHost: x\r\n"
                           "Transfer-Encoding: gzip\r\n\r\n");
  ASSERT_TRUE(gzip.has_value());
  ASSERT_EQ(gzip->status, 501);
  Exposition after = Scrape();

  // Nothing here provokes a 431. Its row checks that the series is exposed at 0 before the first
  // such refusal.
  for (const auto& [status, delta] :
       std::vector<std::pair<std::string, double>>{{"400", 1}, {"431", 0}, {"501", 1}}) {
    SCOPED_TRACE(status);
    const SampleLabels labels = {{"status", status}};
    ASSERT_TRUE(after.Value("noven_http_refused_total", labels).has_value());
    EXPECT_EQ(*after.Value("noven_http_refused_total", labels) -
                  before.Value("noven_http_refused_total", labels).value_or(0),
              delta);
  }
  const std::string err = service_->Stderr();
  // The client's port differs on each run, so any number is taken. The newline makes peer the last
  // field of the line.
  const std::string peer = R"( peer=127\.0\.0\.1:\d+\n)";
  // Here peer follows the status directly, as no method or target could be read from the garbage.
  // The 501 line below carries both, because its request line was valid.
  EXPECT_TRUE(std::regex_search(err, std::regex("level=WARN msg=refused status=400" + peer)))
      << err;
  EXPECT_TRUE(std::regex_search(err, std::regex("level=WARN msg=refused status=501 method=POST "
                                                "target=/api/v1/pendrava/ask" +
                                                peer)))
      << err;
  // The scrapes are the only requests in this test that reach a route, so any other request line
  // must come from a refusal.
  for (const std::string& line : RequestLines(err)) {
    EXPECT_NE(line.find(" path=/metrics status=200 "), std::string::npos)
        << "a refusal was logged as a request: " << line;
  }
}

// With NOVEN_METRICS_TOKEN set, /metrics takes that token alone: a
// scraper needs no learner's token, and a learner's token no longer
// opens it. Where the request comes from never counts: behind a proxy on
// the same host, every request comes from loopback.
TEST_F(OperationsTest, MetricsTakeTheirOwnTokenWhenOneIsSet) {
  // metricsToken is nullopt for a service that runs without NOVEN_METRICS_TOKEN; the learners'
  // token is set in every case.
  struct Case {
    std::string name;
    std::optional<std::string> metricsToken;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // Claims loopback in the header while the connection really does come from loopback, and the
  // expected status is still 401.
  const std::pair<std::string, std::string> forwarded = {"X-Forwarded-For", "127.0.0.1"};
  const std::vector<Case> cases = {
      {"scraper's token", "scrape-1", {{"Authorization", "Bearer scrape-1"}}, 200},
      {"learners' token", "scrape-1", {{"Authorization", "Bearer learn-1"}}, 401},
      {"no token from loopback", "scrape-1", {forwarded}, 401},
      {"learners' token without a metrics token",
       std::nullopt,
       {{"Authorization", "Bearer learn-1"}},
       200},
      {"no token without a metrics token", std::nullopt, {}, 401},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The tokens are passed in the environment, so every case needs a service of its own.
    Start({{"NOVEN_API_TOKEN", "learn-1"}, {"NOVEN_METRICS_TOKEN", c.metricsToken}});
    auto reply =
        HttpExchange(service_->port(), BuildRequest("GET", "/metrics", "", c.headers), seconds(10));
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status) << reply->body;
    // The learners' routes keep the learners' token.
    auto history = HttpExchange(
        service_->port(),
        BuildRequest(
            "GET", "/api/v1/pendrava/sessions/s/messages", "",
            {{"Authorization", "Bearer " + std::string(c.metricsToken ? "scrape-1" : "x")}}),
        seconds(10));
    // The request above carried scrape-1 where a metrics token is set and otherwise x, which
    // matches neither token. Both must be turned away.
    ASSERT_TRUE(history.has_value());
    EXPECT_EQ(history->status, 401) << "the metrics token opened a learners' route";
  }
}

// Builds Service directly instead of through StartServing, because here the process is expected to
// exit with status 1 and not to serve.
TEST(MetricsTokenStartupTest, ABlankOrPaddedTokenStopsStartUp) {
  struct Case {
    std::string token, reason;
  };
  for (const Case& c : std::vector<Case>{
           {"  ", "NOVEN_METRICS_TOKEN is only white space"},
           {" scrape-1", "NOVEN_METRICS_TOKEN starts or ends with white space"}}) {
    SCOPED_TRACE("\"" + c.token + "\"");
    TempDir dir;
    Service service(ServiceOptions{dir.path(),
                                   {"-addr", "127.0.0.1:" + std::to_string(FreePort())},
                                   {{"NOVEN_METRICS_TOKEN", c.token}}});
    EXPECT_EQ(service.WaitForExit(seconds(20)), 1);
    EXPECT_NE(service.Stderr().find(c.reason), std::string::npos) << service.Stderr();
    // Matters for the padded token: the message must say what is wrong with the value without
    // printing it. The blank case cannot fail here.
    EXPECT_EQ(service.Stderr().find("scrape-1"), std::string::npos) << "the token was echoed";
  }
}

// Prometheus's own linter on a real scrape, after requests of every kind
// have made their series: names, types, help texts and histograms as
// Prometheus expects them.
TEST_F(OperationsTest, AScrapePassesPromtool) {
  std::string found;
  // "command -v" fails when the shell finds no such program. With CI=true that is a failure, so
  // the check cannot drop out unnoticed; elsewhere the test is skipped. Both ways leave the test
  // before a service is started.
  if (RunCommand("command -v promtool", found) != 0) {
    const char* ci = std::getenv("CI");
    if (ci != nullptr && std::string(ci) == "true") {
      FAIL() << "promtool is missing; scripts/install-deps installs it with NOVEN_TEST_PACKAGES=1";
    }
    GTEST_SKIP() << "promtool is missing (Debian package prometheus; NOVEN_TEST_PACKAGES=1 "
                    "scripts/install-deps installs it)";
  }
  Start();
  llm_.Enqueue(ScriptedReply::Answer("one"));
  llm_.Enqueue(ModelDown());
  ASSERT_EQ(Ask("s1", "a")->status, 200);
  ASSERT_EQ(Ask("s1", "b")->status, 502);
  ASSERT_EQ(Get("/api/v1/pendrava/sessions/s1/messages")->status, 200);
  ASSERT_EQ(Get("/nope")->status, 404);
  ASSERT_EQ(Get("/readyz")->status, 200);
  ASSERT_EQ(HttpExchange(service_->port(), "GARBAGE\r\n\r\n")->status, 400);
  auto scrape = Get("/metrics");
  ASSERT_TRUE(scrape && scrape->status == 200);

  const std::string file = dir_.Child("scrape.txt");
  // promtool reads the metrics from standard input, so the page goes through a file and a
  // redirection, with the path quoted for the shell. The command must exit with 0.
  WriteFile(file, scrape->body);
  std::string out;
  EXPECT_EQ(RunCommand("promtool check metrics < " + ShellQuote(file), out), 0) << out << "\nin:\n"
                                                                                << scrape->body;
}

// The WARN lines among a service's log lines (the start-up line is INFO).
std::ptrdiff_t WarningCount(const std::string& err) {
  std::ptrdiff_t count = 0;
  // Stepping one character past the start of a match is enough to find the next one; without ++at
  // the loop would count the same line for ever.
  for (std::size_t at = 0; (at = err.find(" level=WARN ", at)) != std::string::npos; ++at) ++count;
  return count;
}

TEST(StartupWarningsTest, MissingPromptsAndModelSettingsWarnButDoNotStopTheService) {
  TempDir dir;  // no prompts/ at all
  // One variable is absent and the other is empty, and the warning expected below names both as
  // not set, in one line.
  auto service = Service::StartServing(
      dir.path(), "", std::nullopt, {{"Secret_Token_Url", std::nullopt}, {"Secret_Token_Key", ""}});
  const std::string err = service->Stderr();
  // Each text ends in a newline, which fixes where the line stops as well as what it says. The
  // third warning is due because no API token is given.
  const std::vector<std::string> warnings = {
      "level=WARN msg=\"prompt files cannot be read; asks will fail until they can\" "
      "err=\"open prompts/system.md: No such file or directory\"\n",
      "level=WARN msg=\"model settings are missing; every ask will fail until the service is "
      "restarted with them\" err=\"Secret_Token_Url and Secret_Token_Key are not set\"\n",
      "level=WARN msg=\"NOVEN_API_TOKEN is not set; anyone who reaches /v1/chat/completions "
      "spends the model budget\"\n"};
  for (const std::string& w : warnings) {
    EXPECT_NE(err.find(w), std::string::npos) << "wanted: " << w << "in: " << err;
  }
  // The searches above would pass with repeated or additional warnings; the count rules those out.
  EXPECT_EQ(WarningCount(err), 3) << "one line each: " << err;
  EXPECT_EQ(service->Stdout().find("WARN"), std::string::npos);
}

// Needs all three things the warnings are about: sample prompts, a model URL and an API token.
// Leave one out and a WARN line appears.
TEST(StartupWarningsTest, NoneWhenAllIsInPlace) {
  TempDir dir;
  MockLlm llm;
  InstallSamplePrompts(dir.path());
  auto service =
      Service::StartServing(dir.path(), llm.url(), std::nullopt, {{"NOVEN_API_TOKEN", "t"}});
  EXPECT_EQ(service->Stderr().find("WARN"), std::string::npos) << service->Stderr();
}

// Without a token, anyone who reaches the OpenAI-compatible front door
// asks the school's model at the school's cost.
TEST(StartupWarningsTest, AnOpenFrontDoorIsWarnedOfOnce) {
  TempDir dir;
  MockLlm llm;
  InstallSamplePrompts(dir.path());
  auto service = Service::StartServing(dir.path(), llm.url());
  const std::string err = service->Stderr();
  // Prompts and model are in place, so the token is the only thing left to warn of. The count is
  // what proves "once", as the search below would accept repeats.
  EXPECT_EQ(WarningCount(err), 1) << err;
  EXPECT_NE(err.find("level=WARN msg=\"NOVEN_API_TOKEN is not set; anyone who reaches "
                     "/v1/chat/completions spends the model budget\""),
            std::string::npos)
      << err;
}

TEST(VersionTest, PrintsTheVersionAndExits) {
  TempDir dir;
  for (std::string arg : {"-version", "--version"}) {
    SCOPED_TRACE(arg);
    // The -addr argument shows that the flag wins over the others: the process must print and exit
    // without serving on that address.
    Service service(ServiceOptions{dir.path(), {arg, "-addr", "127.0.0.1:1"}, {}});
    EXPECT_EQ(service.WaitForExit(seconds(20)), 0);
    // Matches all of standard output, so nothing but the version line may be printed, such as
    // "noven 1.2.3" and a newline.
    EXPECT_TRUE(std::regex_match(service.Stdout(), std::regex(R"(noven \d+\.\d+\.\d+\n)")))
        << service.Stdout();
    EXPECT_EQ(service.Stderr(), "");
    // A service that really starts keeps its database under data, so the directory would give away
    // that start-up had begun.
    EXPECT_FALSE(std::filesystem::exists(dir.Child("data"))) << "-version must not start anything";
  }
}

}  // namespace
}  // namespace noven_test
