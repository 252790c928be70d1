// A response's heartbeat: while its handler is quiet, the connection's event
// loop sends a prepared piece after every silence, starting the response if
// need be, without a thread of its own and without ever breaking the body's
// framing.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/http/test_server.h"
#include "platform/http/server.h"
#include "support/process_stats.h"
#include "support/raw_http.h"

namespace noven_test {
namespace {

using platform::http::Request;
using platform::http::ResponseWriter;

constexpr std::string_view kBeat = ": beat\n\n";

// The head a beat starts a response with.
ResponseWriter EventHead(const ResponseWriter& w) {
  ResponseWriter head = w;
  head.SetHeader("Content-Type", "text/event-stream");
  head.WriteHeader(200);
  return head;
}

std::size_t CountOf(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

platform::http::ServerOptions Patient(platform::http::Handler handler) {
  platform::http::ServerOptions options = ShortTimeouts(std::move(handler));
  options.write_timeout = 5s;
  return options;
}

// What the handler saw of its writer once the beats had stopped.
struct Seen {
  std::atomic<bool> streaming{false};
  std::atomic<unsigned> status{0};
  std::atomic<std::size_t> streamed_bytes{0};
};

TEST(HeartbeatTest, BeatsStartAQuietResponseAndKeepItsFraming) {
  struct Case {
    std::string name;
    std::string method;
    std::string version;
    bool chunked;  // the body arrives in chunks
    bool body;     // a body arrives at all
  };
  const Case cases[] = {
      {"HTTP/1.1 gets chunks", "GET", "1.1", true, true},
      {"HTTP/1.0 gets the body up to the close", "GET", "1.0", false, true},
      {"HEAD gets the head alone", "HEAD", "1.1", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = std::make_shared<Seen>();
    TestServer server(Patient([seen](ResponseWriter& w, Request&) {
      ASSERT_TRUE(w.StartHeartbeat(EventHead(w), kBeat, 40ms));
      std::this_thread::sleep_for(300ms);
      w.StopHeartbeat();
      seen->streaming = w.streaming();
      seen->status = w.status();
      seen->streamed_bytes = w.streamed_bytes();
      (void)w.WriteChunk("data: end\n\n");
    }));
    auto conn = RawConnection::Connect(server.port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send("" + c.method + " /events HTTP/" + c.version +
                           "\r\nHost: x\r\nConnection: close\r\n\r\n"));
    auto reply = conn->ReadResponse(5s, c.method == "HEAD");
    ASSERT_TRUE(reply) << "no whole response arrived";
    // A head alone arrives long before the handler has looked at its writer.
    ASSERT_TRUE(conn->WaitClosed(5s));
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->Header("Content-Type"), "text/event-stream");
    EXPECT_EQ(reply->Header("Transfer-Encoding"), c.chunked ? "chunked" : "");
    EXPECT_TRUE(seen->streaming) << "the writer did not learn that a beat started it";
    EXPECT_EQ(seen->status, 200u);
    if (c.body) {
      // Beats come every 40 ms for 300 ms; a loaded machine may merge some.
      EXPECT_GE(CountOf(reply->body, kBeat), 2u) << reply->body;
      EXPECT_TRUE(reply->body.ends_with("data: end\n\n")) << reply->body;
      EXPECT_EQ(reply->body.size() - std::string_view("data: end\n\n").size(),
                seen->streamed_bytes)
          << "the writer's count of bytes sent misses the beats";
    } else {
      EXPECT_EQ(seen->streamed_bytes, 0u);
    }
  }
}

TEST(HeartbeatTest, BeatsStopWhenToldAndNeverOverlapThePieces) {
  TestServer server(Patient([](ResponseWriter& w, Request&) {
    ASSERT_TRUE(w.StartStream());
    ASSERT_TRUE(w.StartHeartbeat(EventHead(w), kBeat, 20ms));
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(60ms);
      (void)w.WriteChunk("data: piece\n\n");
    }
    w.StopHeartbeat();
    (void)w.WriteChunk("data: stopped\n\n");
    std::this_thread::sleep_for(200ms);
    (void)w.WriteChunk("data: last\n\n");
  }));
  auto reply = HttpExchange(server.port(), BuildRequest("GET", "/events"), 5s);
  ASSERT_TRUE(reply);
  const std::string& body = reply->body;
  const std::size_t stopped = body.find("data: stopped\n\n");
  ASSERT_NE(stopped, std::string::npos) << body;
  EXPECT_GE(CountOf(body.substr(0, stopped), kBeat), 3u) << body;
  EXPECT_EQ(body.substr(stopped), "data: stopped\n\ndata: last\n\n")
      << "a beat came after StopHeartbeat";
  EXPECT_EQ(CountOf(body, "data: piece\n\n"), 5u) << body;
}

TEST(HeartbeatTest, AnAnswerReadyBeforeTheFirstBeatIsSentWhole) {
  TestServer server(Patient([](ResponseWriter& w, Request&) {
    ASSERT_TRUE(w.StartHeartbeat(EventHead(w), kBeat, 1s));
    w.StopHeartbeat();
    w.WriteHeader(502);
    w.Write("upstream failed");
  }));
  auto reply = HttpExchange(server.port(), BuildRequest("GET", "/events"), 5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 502);
  EXPECT_EQ(reply->Header("Content-Length"), "15");
  EXPECT_EQ(reply->body, "upstream failed");
}

// The client reads slowly while the handler keeps the socket's buffers
// full: beats then meet full or nearly full buffers, and one taken in part
// must be finished before the next piece, or the chunks would break.
TEST(HeartbeatTest, BeatsMeetingFullBuffersLeaveTheChunksWhole) {
  const std::string piece(48 * 1024, 'x');
  constexpr int kPieces = 200;
  TestServer server(Patient([piece](ResponseWriter& w, Request&) {
    ASSERT_TRUE(w.StartHeartbeat(EventHead(w), kBeat, 1ms));
    for (int i = 0; i < kPieces; ++i) {
      if (!w.WriteChunk(piece)) return;
      std::this_thread::sleep_for(2ms);
    }
    w.StopHeartbeat();
  }));
  auto conn = RawConnection::Connect(server.port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send(BuildRequest("GET", "/events", "", {{"Connection", "close"}})));
  std::this_thread::sleep_for(300ms);
  auto reply = conn->ReadResponse(20s);
  ASSERT_TRUE(reply) << "the chunked body did not parse";
  std::string data = reply->body;
  for (auto at = data.find(kBeat); at != std::string::npos; at = data.find(kBeat, at)) {
    data.erase(at, kBeat.size());
  }
  EXPECT_EQ(data.size(), piece.size() * kPieces);
  EXPECT_EQ(data.find_first_not_of('x'), std::string::npos) << "a beat landed inside a piece";
}

TEST(HeartbeatTest, BeatingTakesNoThread) {
  auto threads = std::make_shared<std::pair<std::atomic<std::size_t>, std::atomic<std::size_t>>>();
  TestServer server(Patient([threads](ResponseWriter& w, Request& r) {
    if (r.path == "/warm-up") return;
    threads->first = ThreadCount(::getpid());
    ASSERT_TRUE(w.StartHeartbeat(EventHead(w), kBeat, 20ms));
    std::this_thread::sleep_for(150ms);
    threads->second = ThreadCount(::getpid());
    w.StopHeartbeat();
  }));
  // The first request finds the server's threads still starting.
  ASSERT_TRUE(HttpExchange(server.port(), BuildRequest("GET", "/warm-up"), 5s));
  auto reply = HttpExchange(server.port(), BuildRequest("GET", "/events"), 5s);
  ASSERT_TRUE(reply);
  EXPECT_GE(CountOf(reply->body, kBeat), 2u) << "the beats never came";
  EXPECT_LE(threads->second, threads->first)
      << "a running heartbeat started a thread: " << threads->first << " then " << threads->second;
}

TEST(HeartbeatTest, AWriterTheServerDidNotMakeCannotBeat) {
  ResponseWriter w;
  EXPECT_FALSE(w.StartHeartbeat(EventHead(w), kBeat, 20ms));
  w.StopHeartbeat();
  EXPECT_FALSE(w.streaming());
}

}  // namespace
}  // namespace noven_test
