// Streamed responses: the head and each piece go out as the handler writes
// them, framed by chunks (HTTP/1.1) or by the end of the connection
// (HTTP/1.0); a client that leaves makes the next piece fail.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "platform/http/server.h"
#include "support/raw_http.h"
#include "platform/http/test_server.h"

namespace noven_test {
namespace {

using platform::http::Request;
using platform::http::ResponseWriter;
using Clock = std::chrono::steady_clock;

// Reads what arrives on `fd` into `out` until `done(out)` or the peer
// closes, for at most `limit`.
template <class Predicate>
bool ReceiveUntil(int fd, std::string& out, Predicate done, std::chrono::milliseconds limit) {
  // The deadline is fixed once, so a peer that keeps sending small pieces cannot stretch the wait
  // beyond `limit`.
  const Clock::time_point end = Clock::now() + limit;
  // The predicate runs before any read, so a later call with the same `out` also counts what an
  // earlier call already received.
  while (!done(out)) {
    // Rounding up turns a last 0.4 ms into 1. Rounding down would give 0 and report a time-out
    // before the deadline is reached.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A time-out or an interrupted wait goes back to the top, where the remaining time decides
    // whether to go on.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) return done(out);
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return true;
}

bool Contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

// Handler and client wait for each other: the handler holds back the second piece until the client
// has confirmed the first. A server that gathered the output until the handler returned would
// leave the client waiting in vain.
TEST(HttpStreamTest, PiecesArriveBeforeTheHandlerReturns) {
  struct Shared {
    std::atomic<bool> first_seen{false};
    std::atomic<bool> waited{false};
  };
  auto shared = std::make_shared<Shared>();
  TestServer server([shared](ResponseWriter& w, Request&) {
    w.SetHeader("Content-Type", "text/event-stream");
    if (!w.StartStream()) return;
    (void)w.WriteChunk("data: one\n\n");
    // The client must see the first piece while this handler still runs.
    shared->waited = WaitFor([&] { return shared->first_seen.load(); }, 5s);
    (void)w.WriteChunk("data: a piece longer than sixteen bytes\n\n");
  });
  auto conn = RawConnection::Connect(server.port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send(BuildRequest("GET", "/events", "", {{"Connection", "close"}})));
  std::string raw;
  // The line end after the two newlines closes the chunk, so a match means the whole first piece
  // has arrived, not just its text.
  ASSERT_TRUE(ReceiveUntil(
      conn->fd(), raw, [](const std::string& r) { return Contains(r, "data: one\n\n\r\n"); }, 5s))
      << "the first piece did not arrive on its own: " << raw;
  shared->first_seen = true;
  // The stream ends with the line end of the last piece, a chunk of size zero and an empty line.
  ASSERT_TRUE(ReceiveUntil(
      conn->fd(), raw, [](const std::string& r) { return r.ends_with("\r\n0\r\n\r\n"); }, 5s))
      << "the stream did not end: " << raw;
  EXPECT_TRUE(shared->waited) << "the handler never learned the first piece had arrived";

  // Adding 4 keeps the blank line in `head`, so every header there has a line end on both sides
  // and can be matched as a whole line.
  const std::string head = raw.substr(0, raw.find("\r\n\r\n") + 4);
  const std::string body = raw.substr(head.size());
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_TRUE(Contains(head, "\r\nTransfer-Encoding: chunked\r\n")) << head;
  EXPECT_TRUE(Contains(head, "\r\nContent-Type: text/event-stream\r\n")) << head;
  EXPECT_TRUE(Contains(head, "\r\nConnection: close\r\n")) << head;
  EXPECT_FALSE(Contains(head, "Content-Length")) << head;
  // Sizes are hexadecimal: the first piece has 11 bytes, written b, and the second 41, written 29.
  // The second is long enough to need two digits.
  EXPECT_EQ(body,
            "b\r\ndata: one\n\n\r\n29\r\ndata: a piece longer than sixteen bytes\n\n\r\n0\r\n\r\n");
}

TEST(HttpStreamTest, FramingByVersionAndMethod) {
  struct Case {
    std::string name, request;
    bool head_request;
    std::string transfer_encoding, connection, body;
    bool kept;
  };
  // The 1.0 client asks to be kept but is refused, since without chunks only the close can mark
  // the end of the body. In the last case the head, with its Connection header, leaves while the
  // 100-byte request body is still unread, so the reply announces a close.
  const std::vector<Case> cases = {
      {"1.1 kept alive", BuildRequest("GET", "/"), false, "chunked", "", "ab-cd-ef", true},
      {"1.1 asking to close", BuildRequest("GET", "/", "", {{"Connection", "close"}}), false,
       "chunked", "close", "ab-cd-ef", false},
      {"1.0 ends the body by closing", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false,
       "", "close", "ab-cd-ef", false},
      {"HEAD sends the head only", BuildRequest("HEAD", "/"), true, "chunked", "", "", true},
      {"unread request body closes after the stream",
       BuildRequest("POST", "/", std::string(100, 'x')), false, "chunked", "close", "ab-cd-ef",
       false},
  };
  // Pieces sent three ways: at once, collected then flushed, and left
  // unflushed for the end of the handler.
  TestServer server([](ResponseWriter& w, Request&) {
    w.SetHeader("Content-Length", "999");  // the stream frames itself
    // No StartStream comes first: the first piece starts the stream by itself, and the headers
    // have to be set before it.
    if (!w.WriteChunk("ab-")) return;
    w.Write("c");
    w.Write("d-");
    if (!w.Flush()) return;
    w.Write("ef");
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = RawConnection::Connect(server.port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send(c.request));
    auto reply = conn->ReadResponse(5s, c.head_request);
    ASSERT_TRUE(reply) << "no response";
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->Header("Transfer-Encoding"), c.transfer_encoding);
    // Neither the handler's 999 nor a computed length may appear, as the size is unknown when the
    // head is sent.
    EXPECT_EQ(reply->Header("Content-Length"), "");
    EXPECT_EQ(reply->Header("Connection"), c.connection);
    EXPECT_EQ(reply->body, c.body);
    if (c.kept) {
      ASSERT_TRUE(conn->Send(c.request));
      EXPECT_TRUE(conn->ReadResponse(5s, c.head_request)) << "not kept alive after the stream";
    } else {
      EXPECT_TRUE(conn->WaitClosed(5s)) << "connection left open";
    }
  }
}

TEST(HttpStreamTest, ClientLeavingMidStreamFailsTheWriteAndCancels) {
  struct Shared {
    std::atomic<bool> started{false};
    std::atomic<bool> write_failed{false};
    std::atomic<bool> canceled{false};
    std::atomic<bool> finished{false};
    // A plain string suffices, because the handler writes it before it sets `finished` and the
    // test reads it only after seeing that flag.
    std::string error;
  };
  auto shared = std::make_shared<Shared>();
  platform::http::ServerOptions options = ShortTimeouts([shared](ResponseWriter& w, Request& r) {
    if (!w.StartStream()) return;
    shared->started = true;
    // The loop ends after ten seconds even if no write ever fails, which is within the 15 seconds
    // the test waits for the handler.
    const Clock::time_point give_up = Clock::now() + 10s;
    while (Clock::now() < give_up) {
      // The first writes after the client has gone may still succeed, as they only reach the
      // socket buffer. The handler therefore keeps writing until one fails.
      if (auto sent = w.WriteChunk("tick\n"); !sent) {
        shared->error = sent.error().message();
        shared->write_failed = true;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    shared->canceled = r.context->Done();
    // Once failed, the writer stays failed.
    if (w.WriteChunk("more")) shared->write_failed = false;
    shared->finished = true;
  });
  // With this longer limit the failure comes from the client leaving; a short one could end the
  // stream with "write time-out" instead.
  options.write_timeout = 10s;
  TestServer server(std::move(options));
  auto conn = RawConnection::Connect(server.port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send(BuildRequest("GET", "/")));
  std::string raw;
  ASSERT_TRUE(ReceiveUntil(
      conn->fd(), raw, [](const std::string& r) { return Contains(r, "tick"); }, 5s));
  // The client leaves only after a piece has arrived, so the failure happens in the middle of a
  // running stream.
  conn.reset();
  // What the handler saw is read once it has returned: the failed write
  // comes before its look at the context.
  ASSERT_TRUE(WaitFor([&] { return shared->finished.load(); }, 15s))
      << "the handler never returned";
  EXPECT_TRUE(shared->write_failed) << "writes kept succeeding after the client left";
  EXPECT_EQ(shared->error, "connection closed");
  EXPECT_TRUE(shared->canceled) << "the context outlived the stream's client";
}

TEST(HttpStreamTest, WriteTimeOutBoundsSilenceNotTheWholeStream) {
  struct Shared {
    std::atomic<int> sent{0};
    std::atomic<bool> done{false};
    std::string error;
  };
  // The write time-out is 500 ms; pieces come 150 ms apart for 1.2 s,
  // then one after 800 ms of silence.
  auto shared = std::make_shared<Shared>();
  TestServer server([shared](ResponseWriter& w, Request&) {
    if (!w.StartStream()) return;
    // Eight pieces take 1200 ms. A limit on the whole stream would stop it at 500 ms, after three
    // pieces at 450 ms, so reaching 8 shows that each piece restarts the clock.
    for (int i = 0; i < 8; ++i) {
      std::this_thread::sleep_for(150ms);
      if (!w.WriteChunk("x")) break;
      ++shared->sent;
    }
    std::this_thread::sleep_for(800ms);
    if (auto late = w.WriteChunk("late"); !late) shared->error = late.error().message();
    shared->done = true;
  });
  // The exchange fails because the last chunk never comes, so the client can tell a cut stream
  // from a finished one.
  auto reply = HttpExchange(server.port(), BuildRequest("GET", "/"), 10s);
  EXPECT_FALSE(reply) << "a stream that fell silent past the write time-out was completed";
  // The client may get its result while the handler is still asleep in its 800 ms pause, so `sent`
  // and `error` are read only once `done` is set.
  ASSERT_TRUE(WaitFor([&] { return shared->done.load(); }, 10s));
  EXPECT_EQ(shared->sent.load(), 8) << "a steady stream was cut by the write time-out";
  EXPECT_EQ(shared->error, "write time-out");
}

TEST(HttpStreamTest, WriterWithoutAConnectionCannotStream) {
  // A writer built on its own has no client behind it. Both ways to begin a stream must then
  // report an error to the caller.
  ResponseWriter w;
  auto started = w.StartStream();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "this response cannot be streamed");
  EXPECT_FALSE(w.WriteChunk("x"));
}

}  // namespace
}  // namespace noven_test
