// The learner's routes against the real binary and the scripted endpoint:
// the streamed ask, a session's history, deleting a session, and who may
// call them.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/mock_llm.h"
#include "support/raw_http.h"
#include "support/service.h"
#include "support/temp_dir.h"

namespace {

using noven_test::BuildRequest;
using noven_test::HttpExchange;
using noven_test::MockLlm;
using noven_test::RawConnection;
using noven_test::ScriptedReply;
using noven_test::Service;
using noven_test::TempDir;
using std::chrono::seconds;

// Plays the learner over plain HTTP while a MockLlm plays the model, and holds three views of one
// ask against each other: what the learner received, what Stored finds in the database and what
// the service logged. A test calls Start first, queues the model's replies with Enqueue before the
// asks that use them, then sends its requests. Where timing matters, delays, a before_piece hook
// or a Gate hold the model's stream at a chosen piece while the learner reads or leaves.
constexpr char kStreamPath[] = "/api/v1/pendrava/ask/stream";

// Pastes both values into the JSON unescaped, so callers must pass text without quotes,
// backslashes or control characters. AskBody("g") gives {"session_id":"g","question":"Why?"}.
std::string AskBody(const std::string& session, const std::string& question = "Why?") {
  return R"({"session_id":")" + session + R"(","question":")" + question + R"("})";
}

class LearnerRoutesTest : public ::testing::Test {
 protected:
  // Called by each test instead of a SetUp, because the environment differs between them. Until it
  // has run, service_ is null and Get must not be used. The prompts are put in place before the
  // service starts.
  void Start(const Service::Env& env = {}) {
    noven_test::InstallSamplePrompts(dir_.path());
    service_ = Service::StartServing(dir_.path(), llm_.url(), std::nullopt, env);
  }

  // Goes by the data directory and not by the service's port, so the rows can be compared with
  // what the history route reports.
  std::vector<noven::StoredMessage> Stored(const std::string& session) {
    return noven_test::ServiceHistory(dir_.path(), session);
  }

  std::optional<noven_test::HttpReply> Get(
      const std::string& target, std::vector<std::pair<std::string, std::string>> h = {}) {
    return HttpExchange(service_->port(), BuildRequest("GET", target, "", std::move(h)));
  }

  // The order matters at the end of a test: members are destroyed from the last to the first, so
  // the service stops before the model it calls and the directory it writes to.
  TempDir dir_;
  MockLlm llm_;
  std::unique_ptr<Service> service_;
};

TEST_F(LearnerRoutesTest, StreamedAnswerArrivesPieceByPieceThenIsStored) {
  Start();
  ScriptedReply reply = ScriptedReply::Stream({"Think ", "about ", "the base case."});
  // The connection is opened before the reply is queued because the hook below reads from it. From
  // the request until that hook returns, the mock's thread is the one reading.
  std::shared_ptr<RawConnection> conn(new RawConnection(*RawConnection::Connect(service_->port())));
  std::string before_end;
  // The end of the upstream stream is held back until the learner has seen
  // the first two pieces.
  reply.before_piece = [&](std::size_t i) {
    // Piece 1 is the first delta, so piece 4 is what follows the three deltas. A service that held
    // everything back until the upstream end would send nothing here, the read would give up after
    // 10 seconds, and the checks on before_end would fail.
    if (i == 4) before_end = conn->ReadUntil(R"({"content":"about "})", seconds(10));
  };
  llm_.Enqueue(reply);
  ASSERT_TRUE(conn->Send(BuildRequest("POST", kStreamPath, AskBody("st"))));
  // Up to the chunked body's last, empty chunk.
  std::string rest = conn->ReadUntil("\r\n0\r\n\r\n", seconds(20));

  EXPECT_NE(before_end.find("HTTP/1.1 200 OK"), std::string::npos) << before_end;
  EXPECT_NE(before_end.find("Content-Type: text/event-stream"), std::string::npos);
  // The two reads took consecutive parts of one response, so joined they are the whole of it, with
  // the chunk sizes still in between. An event is found below only if it lies unbroken inside one
  // chunk.
  const std::string stream = before_end + rest;
  const std::size_t first = stream.find("event: delta\ndata: {\"content\":\"Think \"}\n\n");
  const std::size_t second = stream.find("event: delta\ndata: {\"content\":\"about \"}\n\n");
  const std::size_t third = stream.find("event: delta\ndata: {\"content\":\"the base case.\"}\n\n");
  ASSERT_NE(first, std::string::npos) << stream;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
  // The first piece must be in the part read while the upstream was held. Found in the later part,
  // it would mean that the service had saved the answer up.
  EXPECT_EQ(rest.find(R"({"content":"Think "})"), std::string::npos)
      << "the first pieces came only at the end";
  // The final event repeats the full answer, put together from the three pieces with their spaces
  // kept.
  EXPECT_NE(stream.find("event: done\ndata: {\"status\":\"ok\",\"session_id\":\"st\","
                        "\"answer\":\"Think about the base case.\"}\n\n"),
            std::string::npos)
      << stream;

  std::vector<noven::StoredMessage> rows = Stored("st");
  // One row for the question and one for the answer; the answer is stored as a single text, not
  // piece by piece.
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].Content, "Think about the base case.");
}

TEST_F(LearnerRoutesTest, StreamFailuresStoreNothing) {
  Start();
  // Refused before anything is sent: the plain ask's status and body.
  auto invalid = HttpExchange(service_->port(), BuildRequest("POST", kStreamPath, "{"));
  ASSERT_TRUE(invalid.has_value());
  EXPECT_EQ(invalid->status, 400);
  EXPECT_EQ(invalid->Header("Content-Type"), "application/json");

  // The upstream stream breaks off after a piece: an error event.
  llm_.Enqueue(ScriptedReply::Stream({"half an ans"}, ScriptedReply::StreamEnd::kCut));
  auto cut = HttpExchange(service_->port(), BuildRequest("POST", kStreamPath, AskBody("cut")),
                          seconds(20));
  ASSERT_TRUE(cut.has_value());
  // The status went out with the first delta, so it stays 200, and the failure can reach the
  // learner only as an event inside the stream.
  EXPECT_EQ(cut->status, 200);
  EXPECT_NE(cut->body.find("event: delta"), std::string::npos);
  EXPECT_NE(cut->body.find("event: error\ndata: {\"status\":\"error\",\"error_code\":"
                           "\"upstream_error\",\"message\":\"failed to request upstream model\"}"),
            std::string::npos)
      << cut->body;
  EXPECT_TRUE(Stored("cut").empty()) << "a cut-off answer was stored as whole";
  // Logged as the failure it was, with the bytes the learner got.
  const std::string line = " level=ERROR msg=request method=POST path=" + std::string(kStreamPath) +
                           " status=502 sent_status=200 bytes=" + std::to_string(cut->body.size()) +
                           " ";
  // The line may be written after the learner has the full response, so it is waited for instead
  // of read at once.
  EXPECT_TRUE(service_->WaitForStderr(line, seconds(5)))
      << "wanted: " << line << "\nin: " << service_->Stderr();
}

// A model slow to begin: keep-alive comments start the stream and fill its
// silence, and a failure that comes after them can only be an event.
TEST_F(LearnerRoutesTest, KeepAlivesFillAQuietStreamFromItsStart) {
  // With a comment due each 100 ms and a model silent for 700 ms, about six fit into the wait. The
  // test asks for only two, which leaves room for a slow machine.
  Start({{"NOVEN_TEST_KEEP_ALIVE_MS", "100"}});
  struct Case {
    std::string name;
    ScriptedReply reply;
    std::string last_event;
    std::string logged;  // in the request line
  };
  ScriptedReply late = ScriptedReply::Stream({"late"});
  // An ordinary HTTP failure in place of a stream. Without the delay it could have been refused
  // with a proper status, but by the time it arrives the keep-alives have already fixed the status
  // at 200.
  ScriptedReply refused;
  refused.status = 500;
  refused.body = R"({"error":{"message":"overloaded"}})";
  std::vector<Case> cases = {
      {"an answer", late, "event: done\ndata: {\"status\":\"ok\"", " status=200 bytes="},
      {"a failure", refused, "event: error\ndata: {\"status\":\"error\"",
       " status=502 sent_status=200 bytes="},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.reply.delay = std::chrono::milliseconds(700);
    llm_.Enqueue(c.reply);
    // The position in the vector numbers the sessions, quiet-0 and quiet-1, so the cases do not
    // share a history.
    const std::string session = "quiet-" + std::to_string(&c - cases.data());
    auto got = HttpExchange(service_->port(),
                            BuildRequest("POST", kStreamPath, AskBody(session)), seconds(20));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->Header("Content-Type"), "text/event-stream");
    EXPECT_TRUE(got->body.starts_with(": keep-alive\n\n: keep-alive\n\n")) << got->body;
    EXPECT_NE(got->body.find(c.last_event), std::string::npos) << got->body;
    // The logged part already ends in "bytes=", so the size is added directly. The answer has a
    // single status in its line; the failure has both, since 502 and 200 differ.
    const std::string line = c.logged + std::to_string(got->body.size()) + " ";
    EXPECT_TRUE(service_->WaitForStderr(line, seconds(5)))
        << "wanted: " << line << "\nin: " << service_->Stderr();
  }
}

TEST_F(LearnerRoutesTest, LearnerLeavingMidStreamCancelsTheModelCall) {
  Start();
  ScriptedReply reply = ScriptedReply::Stream({"one", "two", "three"});
  // Half a second between pieces leaves time to read "one" and leave while later pieces are still
  // to come.
  reply.chunk_delay = std::chrono::milliseconds(500);
  llm_.Enqueue(reply);
  {
    auto conn = RawConnection::Connect(service_->port());
    ASSERT_TRUE(conn->Send(BuildRequest("POST", kStreamPath, AskBody("left"))));
    ASSERT_NE(conn->ReadUntil(R"({"content":"one"})", seconds(10)).find("one"), std::string::npos);
  }  // the learner closes the tab
  // The mock sees its side of the model call close. Only after that are the rows read, when
  // nothing more of the answer can arrive.
  EXPECT_TRUE(llm_.WaitForClosedConnections(1, seconds(5)))
      << "the upstream call went on after the learner left";
  EXPECT_TRUE(Stored("left").empty());
}

// Where the mock's thread waits until the test lets it go on; it gives up
// after a while so that a failed test cannot hang.
class Gate {
 public:
  // The flag is set under the lock, so a waiter that has just found it false cannot miss the
  // notification. Once open, the gate stays open, and opening it again changes nothing.
  void Open() {
    {
      std::lock_guard lock(mu_);
      open_ = true;
    }
    opened_.notify_all();
  }
  // The condition is checked before sleeping, so an Open that came first is not lost, and a stray
  // wake-up goes back to waiting. After 20 seconds it returns just the same, without telling the
  // caller which of the two happened.
  void Wait() {
    std::unique_lock lock(mu_);
    opened_.wait_for(lock, seconds(20), [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable opened_;
  bool open_ = false;
};

TEST_F(LearnerRoutesTest, LearnerGoneBeforeDoneStoresNothingAndIsLoggedAs499) {
  Start();
  // Shared with the hook, which keeps its own copy, so the gate exists for as long as the mock may
  // call the hook. The guard below is destroyed before this pointer and opens the gate even when
  // an ASSERT ends the test early.
  auto gate = std::make_shared<Gate>();
  // Opens the gate however the test ends, so the mock's thread is never
  // left waiting.
  std::unique_ptr<Gate, void (*)(Gate*)> open_at_end(gate.get(), [](Gate* g) { g->Open(); });
  ScriptedReply reply = ScriptedReply::Stream({"first ", "and the rest"});
  reply.before_piece = [gate](std::size_t i) {
    // Piece 1 is the first delta; the rest waits for the learner to leave.
    if (i == 2) gate->Wait();
  };
  llm_.Enqueue(reply);
  {
    auto conn = RawConnection::Connect(service_->port());
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->Send(BuildRequest("POST", kStreamPath, AskBody("held"))));
    ASSERT_NE(conn->ReadUntil(R"({"content":"first "})", seconds(10)).find("first"),
              std::string::npos);
  }  // the learner closes the tab before "done"

  // The request's line is written only once the ask is over.
  const std::string line_start =
      "level=INFO msg=request method=POST path=/api/v1/pendrava/ask/stream status=499 ";
  // The gate is still shut here, so the model is silent and there is no new piece whose sending
  // could fail. The service must notice by itself that the learner has left. The 10 seconds lie
  // within the gate's own 20, which would otherwise let the stream go on.
  EXPECT_TRUE(service_->WaitForStderr(line_start, seconds(10)))
      << "no INFO line with status 499 for the learner who left:\n"
      << service_->Stderr();
  // Lets the mock's thread run on, so that it can find its connection closed.
  gate->Open();
  EXPECT_TRUE(llm_.WaitForClosedConnections(1, seconds(5)))
      << "the upstream call went on after the learner left";

  const std::string err = service_->Stderr();
  const std::size_t at = err.find(line_start);
  ASSERT_NE(at, std::string::npos) << err;
  // Cuts out this one line, from the matched start up to its line feed, so the fields checked next
  // cannot come from another request's line.
  const std::string line = err.substr(at, err.find('\n', at) - at);
  EXPECT_NE(line.find(" session=held "), std::string::npos) << line;
  EXPECT_NE(line.find(" client_gone=true request_id="), std::string::npos) << line;
  EXPECT_TRUE(Stored("held").empty()) << "an answer the learner never got was stored";
}

TEST_F(LearnerRoutesTest, HistoryPagesThroughASession) {
  Start();
  // Three asks give six rows, question and answer in turn, so rows[1] is "answer 1" and rows[2] is
  // "q2".
  for (int i = 1; i <= 3; ++i) {
    llm_.Enqueue(ScriptedReply::Answer("answer " + std::to_string(i)));
    auto r = HttpExchange(service_->port(), BuildRequest("POST", "/api/v1/pendrava/ask",
                                                         AskBody("h", "q" + std::to_string(i))));
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->status, 200);
  }
  const std::vector<noven::StoredMessage> rows = Stored("h");
  ASSERT_EQ(rows.size(), 6u);

  // after_id is exclusive: from rows[1] with a limit of 2 the page holds rows[2] and rows[3], "q2"
  // and "answer 2", and stops before "q3".
  auto page =
      Get("/api/v1/pendrava/sessions/h/messages?limit=2&after_id=" + std::to_string(rows[1].ID));
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->Header("Content-Type"), "application/json");
  const std::string id2 = std::to_string(rows[2].ID), id3 = std::to_string(rows[3].ID);
  // The expected text breaks off inside created_at, because the time differs from run to run.
  EXPECT_TRUE(page->body.starts_with(
      R"({"status":"ok","session_id":"h","summary":null,"messages":[{"id":)" + id2 +
      R"(,"role":"user","content":"q2","created_at":")"))
      << page->body;
  EXPECT_NE(page->body.find(R"({"id":)" + id3 + R"(,"role":"assistant","content":"answer 2")"),
            std::string::npos);
  EXPECT_EQ(page->body.find("q3"), std::string::npos) << "the page went past its limit";

  struct Case {
    std::string target;
    int status;
  };
  // The limits are tried just outside the range: 0, 1001 and an id of 257 characters. The %20
  // becomes a space, which an id may not hold. A session nobody has used is not an error but an
  // empty history.
  for (const Case& c : std::vector<Case>{
           {"/api/v1/pendrava/sessions/nobody/messages", 200},
           {"/api/v1/pendrava/sessions/h/messages?limit=0", 400},
           {"/api/v1/pendrava/sessions/h/messages?limit=1001", 400},
           {"/api/v1/pendrava/sessions/h/messages?after_id=-1", 400},
           {"/api/v1/pendrava/sessions/h/messages?after_id=x", 400},
           {"/api/v1/pendrava/sessions/a%20b/messages", 400},
           {"/api/v1/pendrava/sessions/" + std::string(257, 'a') + "/messages", 400},
       }) {
    SCOPED_TRACE(c.target);
    auto got = Get(c.target);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, c.status) << got->body;
    EXPECT_EQ(got->Header("Content-Type"), "application/json");
  }
  auto unknown = Get("/api/v1/pendrava/sessions/nobody/messages");
  EXPECT_EQ(unknown->body, R"({"status":"ok","session_id":"nobody","summary":null,"messages":[]})"
                           "\n");
}

TEST_F(LearnerRoutesTest, TokenAndOriginGuardEveryApiRoute) {
  Start({{"NOVEN_API_TOKEN", "s3cret"}, {"NOVEN_ALLOWED_ORIGINS", "https://school.example"}});
  const std::vector<std::pair<std::string, std::string>> bearer = {
      {"Authorization", "Bearer s3cret"}};
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  // A right token does not help a request from another site. The text/plain case has no token
  // either and still gets 403, not 401, so the origin is judged before the token.
  const std::vector<Case> cases = {
      {"ask without token", "POST", "/api/v1/pendrava/ask", {}, 401},
      {"stream with a wrong token", "POST", kStreamPath, {{"Authorization", "Bearer nope"}}, 401},
      {"history without token", "GET", "/api/v1/pendrava/sessions/g/messages", {}, 401},
      {"metrics without token", "GET", "/metrics", {}, 401},
      {"ask from another site",
       "POST",
       "/api/v1/pendrava/ask",
       {{"Origin", "https://evil.example"}, {"Authorization", "Bearer s3cret"}},
       403},
      {"text/plain from another site",
       "POST",
       "/api/v1/pendrava/ask",
       {{"Origin", "https://evil.example"}, {"Content-Type", "text/plain"}},
       403},
      {"health needs nothing", "GET", "/healthz", {}, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = HttpExchange(
        service_->port(),
        BuildRequest(c.method, c.target, c.method == "POST" ? AskBody("g") : "", c.headers));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, c.status) << got->body;
  }
  // Checked after all the refusals together: neither the model nor the database may have seen any
  // of them.
  EXPECT_TRUE(llm_.requests().empty()) << "a refused request reached the model";
  EXPECT_TRUE(Stored("g").empty());

  // With the token: ask, read, delete, and the session is gone.
  llm_.Enqueue(ScriptedReply::Answer("kept until deleted"));
  auto asked = HttpExchange(service_->port(),
                            BuildRequest("POST", "/api/v1/pendrava/ask", AskBody("g"), bearer));
  ASSERT_EQ(asked->status, 200);
  ASSERT_EQ(Stored("g").size(), 2u);
  auto deleted = HttpExchange(service_->port(),
                              BuildRequest("DELETE", "/api/v1/pendrava/sessions/g", "", bearer));
  ASSERT_TRUE(deleted.has_value());
  // 204 carries no body, so the effect is checked twice: in the stored rows and through the
  // history route, which answers as it does for a session that was never used.
  EXPECT_EQ(deleted->status, 204);
  EXPECT_TRUE(Stored("g").empty());
  auto after = Get("/api/v1/pendrava/sessions/g/messages", bearer);
  EXPECT_EQ(after->body, R"({"status":"ok","session_id":"g","summary":null,"messages":[]})"
                         "\n");
}

TEST_F(LearnerRoutesTest, DeletingNeedsAToken) {
  Start();
  auto got =
      HttpExchange(service_->port(), BuildRequest("DELETE", "/api/v1/pendrava/sessions/x", "", {}));
  ASSERT_TRUE(got.has_value());
  // No token is configured here, and the route answers as if it did not exist. The same kind of
  // request gave 204 above, where a token was set and sent.
  EXPECT_EQ(got->status, 404) << "deletion is offered without a token";
}

// Paths and queries through the real server, read as the web reads them:
// the path split at its slashes before decoding, no redirect from one route
// to another, and the query decoded.
TEST_F(LearnerRoutesTest, PathsAndQueriesAreReadAsTheWebReadsThem) {
  Start({{"NOVEN_API_TOKEN", "s3cret"}});
  const std::vector<std::pair<std::string, std::string>> bearer = {
      {"Authorization", "Bearer s3cret"}};
  for (int i = 1; i <= 2; ++i) {
    llm_.Enqueue(ScriptedReply::Answer("answer " + std::to_string(i)));
    auto r =
        HttpExchange(service_->port(), BuildRequest("POST", "/api/v1/pendrava/ask",
                                                    AskBody("w", "q" + std::to_string(i)), bearer));
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->status, 200);
  }
  llm_.Enqueue(ScriptedReply::Answer("kept"));
  // A session named like the last part of the history path. If "sessions/./messages" were tidied
  // into "sessions/messages" before routing, the deletions below would hit this session, and the
  // count at the end would show it.
  ASSERT_EQ(HttpExchange(service_->port(),
                         BuildRequest("POST", "/api/v1/pendrava/ask", AskBody("messages"), bearer))
                ->status,
            200);
  const std::vector<noven::StoredMessage> rows = Stored("w");
  ASSERT_EQ(rows.size(), 4u);
  const std::string first = std::to_string(rows[0].ID);
  // The first id, escaped digit by digit.
  std::string escaped;
  // The digits 0 to 9 are bytes 30 to 39 in hex, so an id of 12 becomes "%31%32".
  for (char digit : first) escaped += "%3" + std::string(1, digit);

  const std::string invalid_id =
      R"({"status":"error","error_code":"invalid_request","error":"The sessionid have illegal chars"})";
  struct Case {
    std::string method, target;
    int status;
    std::string location;  // of a 301; "" means there must be none
    std::string body;      // a part the body must hold; "" when not checked
  };
  // An escaped slash stays inside its segment: "w%2fmessages" is one id with a forbidden
  // character, not a longer path. Empty and dot segments under sessions get 404 instead of a
  // redirect, while //healthz is still redirected. In a query, + stands for a space, so "+1" is
  // not a number, and a broken escape is refused even in a parameter that has nothing to do with
  // paging.
  const std::vector<Case> cases = {
      {"GET", "/api/v1/pendrava/sessions/w%2fmessages/messages", 400, "", invalid_id},
      {"DELETE", "/api/v1/pendrava/sessions/w%2Fmessages", 400, "", invalid_id},
      {"GET", "/api/v1/pendrava/sessions//messages", 404, "", "404 page not found"},
      {"DELETE", "/api/v1/pendrava/sessions//messages", 404, "", "404 page not found"},
      {"DELETE", "/api/v1/pendrava/sessions/./messages", 404, "", "404 page not found"},
      {"DELETE", "/api/v1/pendrava/sessions/%2e/messages", 404, "", "404 page not found"},
      {"GET", "/api/v1/pendrava/sessions/w/./messages", 404, "", "404 page not found"},
      {"GET", "//healthz", 301, "/healthz", ""},
      {"GET", "/api//v1/pendrava/ask?x=1", 301, "/api/v1/pendrava/ask?x=1", ""},
      {"GET", "/heal%74hz", 200, "", R"({"status":"ok"})"},
      {"GET", "/api/v1/pendrava/sessions/w/messages?after_id=" + escaped, 200, "",
       R"("content":"answer 1")"},
      {"GET", "/api/v1/pendrava/sessions/w/messages?after%5fid=" + first, 200, "",
       R"("content":"answer 1")"},
      {"GET", "/api/v1/pendrava/sessions/w/messages?after_id=%zz", 400, "",
       R"({"status":"error","error_code":"invalid_request","message":"the query holds an invalid percent escape"})"},
      {"GET", "/api/v1/pendrava/sessions/w/messages?q=%4", 400, "", "invalid percent escape"},
      {"GET", "/api/v1/pendrava/sessions/w/messages?after_id=+" + first, 400, "",
       "after_id must be"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto got = HttpExchange(service_->port(), BuildRequest(c.method, c.target, "", bearer));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->status, c.status) << got->body;
    EXPECT_EQ(got->Header("Location"), c.location);
    // An empty expected body is found at position 0, so the redirects pass this check whatever
    // they hold.
    EXPECT_NE(got->body.find(c.body), std::string::npos) << got->body;
  }
  // Each read from after the first row starts past it.
  auto page = Get("/api/v1/pendrava/sessions/w/messages?after%5Fid=" + first, bearer);
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->body.find(R"("content":"q1")"), std::string::npos) << page->body;
  EXPECT_EQ(Stored("w").size(), 4u) << "a refused deletion removed the session";
  EXPECT_EQ(Stored("messages").size(), 2u) << "a path of another route deleted a session";
}

// Every answer of the API and of the probes tells caches to keep nothing
// and browsers not to guess its type, the event stream included.
TEST_F(LearnerRoutesTest, ApiAndProbeAnswersAreNeitherStoredNorSniffed) {
  Start();
  // A single ask through the stream route also gives session "hd" its rows, which the history case
  // below then reads.
  llm_.Enqueue(ScriptedReply::Stream({"Streamed."}));
  auto stream =
      HttpExchange(service_->port(), BuildRequest("POST", kStreamPath, AskBody("hd")), seconds(20));
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(stream->status, 200);
  EXPECT_EQ(stream->Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(stream->Header("Cache-Control"), "no-store");
  EXPECT_EQ(stream->Header("X-Content-Type-Options"), "nosniff");

  struct Case {
    std::string method, target, body;
  };
  // Successes and refusals are mixed on purpose: the broken body, the wrong method and the unknown
  // path are answered at different points, and the two headers must be on each of them.
  const std::vector<Case> cases = {
      {"GET", "/api/v1/pendrava/sessions/hd/messages", ""},
      {"POST", "/api/v1/pendrava/ask", "{"},
      {"POST", kStreamPath, "{"},
      {"GET", "/api/v1/pendrava/ask", ""},
      {"GET", "/api/v1/nothing", ""},
      {"GET", "/healthz", ""},
      {"HEAD", "/healthz", ""},
      {"GET", "/readyz", ""},
      {"GET", "/metrics", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto conn = RawConnection::Connect(service_->port());
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->Send(BuildRequest(c.method, c.target, c.body)));
    // The HEAD case needs the flag, or the reader would wait for a body that is announced but not
    // sent.
    auto got = conn->ReadResponse(seconds(10), c.method == "HEAD");
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Header("Cache-Control"), "no-store");
    EXPECT_EQ(got->Header("X-Content-Type-Options"), "nosniff");
  }
}

TEST_F(LearnerRoutesTest, HeadIsLoggedWithoutTheBodyItNeverSent) {
  Start();
  auto conn = RawConnection::Connect(service_->port());
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->Send(BuildRequest("HEAD", "/healthz", "")));
  auto got = conn->ReadResponse(seconds(10), true);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, 405);
  // The length describes the body that a request with a body in its answer would get, so it is
  // above zero even though nothing follows.
  EXPECT_NE(got->Header("Content-Length"), "0") << "the length of the body not sent is still given";
  // The log counts bytes really sent, so it says 0 where the header gives the larger length.
  const std::string line = " msg=request method=HEAD path=/healthz status=405 bytes=0 ";
  EXPECT_TRUE(service_->WaitForStderr(line, seconds(5)))
      << "wanted: " << line << "\nin: " << service_->Stderr();
}

}  // namespace
