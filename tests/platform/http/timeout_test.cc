// Time-outs of the server and the cancellation of a request whose client
// has gone away.
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "support/raw_http.h"
#include "platform/http/test_server.h"

namespace noven_test {
namespace {

using platform::http::Request;
using platform::http::ResponseWriter;
using Clock = std::chrono::steady_clock;

TEST(HttpTimeoutTest, StalledHeadersAreDroppedWithoutAResponse) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  TestServer server([calls](ResponseWriter& w, Request&) {
    ++*calls;
    w.Write("x");
  });
  auto conn = RawConnection::Connect(server.port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send("GET / HTTP/1.1\r\nHost: x\r\n"));
  EXPECT_FALSE(conn->ReadResponse(3s)) << "a response to an incomplete request";
  EXPECT_TRUE(conn->WaitClosed(1s));
  EXPECT_EQ(calls->load(), 0);
}

TEST(HttpTimeoutTest, ReadTimeOutBoundsTheWholeRequestNotEachRead) {
  TestServer server([](ResponseWriter& w, Request&) { w.Write("x"); });
  auto conn = RawConnection::Connect(server.port());
  ASSERT_TRUE(conn);
  // A byte every 50 ms keeps every single read short; the 300 ms budget
  // for the request still runs out long before the 3 s this would take.
  const std::string request = "GET / HTTP/1.1\r\nX-Slow: " + std::string(60, 's') + "\r\n\r\n";
  bool closed = false;
  for (char c : request) {
    if (!conn->Send(std::string(1, c))) {
      closed = true;
      break;
    }
    if (conn->WaitClosed(50ms)) {
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed) << "a trickling client kept the connection past the read time-out";
}

TEST(HttpTimeoutTest, SlowHandlerPastTheWriteTimeOutGetsNothingWritten) {
  TestServer server([](ResponseWriter& w, Request&) {
    std::this_thread::sleep_for(800ms);  // the write time-out is 500 ms
    w.Write("too late");
  });
  auto conn = RawConnection::Connect(server.port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send(BuildRequest("GET", "/")));
  EXPECT_FALSE(conn->ReadResponse(5s)) << "a response written after the write time-out";
  EXPECT_TRUE(conn->WaitClosed(1s));
}

TEST(HttpTimeoutTest, IdleConnectionIsClosedButABusyOneIsNot) {
  TestServer server([](ResponseWriter& w, Request&) { w.Write("x"); });
  auto conn = RawConnection::Connect(server.port());
  ASSERT_TRUE(conn);
  // Each request comes well within the 500 ms idle time-out and the read
  // time-out runs afresh for each; together they outlast both.
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(conn->Send(BuildRequest("GET", "/"))) << "request " << i;
    ASSERT_TRUE(conn->ReadResponse(5s)) << "request " << i;
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_TRUE(conn->WaitClosed(3s)) << "idle connection never closed";
}

TEST(HttpTimeoutTest, ClientDepartureCancelsTheRequestContext) {
  enum class Departure { kClose, kReset, kCloseLeavingBodyUnread };
  struct Shared {
    std::atomic<bool> started{false};
    std::atomic<bool> canceled{false};
  };
  for (Departure departure :
       {Departure::kClose, Departure::kReset, Departure::kCloseLeavingBodyUnread}) {
    SCOPED_TRACE(static_cast<int>(departure));
    auto shared = std::make_shared<Shared>();
    platform::http::ServerOptions options = ShortTimeouts([shared](ResponseWriter& w, Request& r) {
      shared->started = true;
      WaitFor([&r] { return r.context->Done(); }, 5s);
      shared->canceled = r.context->Done();
      w.Write("done");
    });
    options.write_timeout = 10s;
    TestServer server(std::move(options));
    auto conn = RawConnection::Connect(server.port());
    ASSERT_TRUE(conn);
    // The handler never reads the body: buffered body bytes are not a
    // later request and must not hide the client's leaving.
    ASSERT_TRUE(conn->Send(departure == Departure::kCloseLeavingBodyUnread
                               ? BuildRequest("POST", "/wait", "{\"question\":\"q\"}")
                               : BuildRequest("GET", "/wait")));
    ASSERT_TRUE(WaitFor([&] { return shared->started.load(); }, 5s));
    if (departure == Departure::kReset) {
      const linger abort{1, 0};
      ::setsockopt(conn->fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    }
    conn.reset();
    EXPECT_TRUE(WaitFor([&] { return shared->canceled.load(); }, 1500ms))
        << "the context outlived its client";
  }
}

TEST(HttpTimeoutTest, DepartureIsNoticedOnAnyRequestOfAKeptConnection) {
  struct Shared {
    std::atomic<bool> waiting{false};
    std::atomic<bool> canceled{false};
  };
  auto shared = std::make_shared<Shared>();
  platform::http::ServerOptions options = ShortTimeouts([shared](ResponseWriter& w, Request& r) {
    if (r.path == "/wait") {
      shared->waiting = true;
      WaitFor([&r] { return r.context->Done(); }, 5s);
      shared->canceled = r.context->Done();
    }
    w.Write(r.context->Done() ? "canceled" : "active");
  });
  options.write_timeout = 10s;
  TestServer server(std::move(options));
  auto conn = RawConnection::Connect(server.port());
  ASSERT_TRUE(conn);
  // Earlier requests on the connection are neither cancelled nor leave a
  // stale watch behind.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(conn->Send(BuildRequest("GET", "/quick")));
    auto reply = conn->ReadResponse(5s);
    ASSERT_TRUE(reply) << "request " << i;
    EXPECT_EQ(reply->body, "active") << "request " << i;
  }
  ASSERT_TRUE(conn->Send(BuildRequest("GET", "/wait")));
  ASSERT_TRUE(WaitFor([&] { return shared->waiting.load(); }, 5s));
  conn.reset();
  EXPECT_TRUE(WaitFor([&] { return shared->canceled.load(); }, 1500ms))
      << "the fourth request's context outlived its client";
}

TEST(HttpTimeoutTest, PipelinedRequestsBeforeAHalfCloseAreNotADeparture) {
  struct Shared {
    std::atomic<bool> first_canceled{false};
  };
  auto shared = std::make_shared<Shared>();
  platform::http::ServerOptions options = ShortTimeouts([shared](ResponseWriter& w, Request& r) {
    // Long enough for the watcher to have seen the FIN.
    std::this_thread::sleep_for(300ms);
    if (r.path == "/first") shared->first_canceled = r.context->Done();
    w.Write(r.path);
  });
  options.write_timeout = 10s;
  TestServer server(std::move(options));
  auto conn = RawConnection::Connect(server.port());
  ASSERT_TRUE(conn);
  // Only the last request meets the FIN with nothing left to read behind it.
  ASSERT_TRUE(conn->Send(BuildRequest("GET", "/first") + BuildRequest("GET", "/second")));
  conn->ShutdownWrite();
  for (const char* path : {"/first", "/second"}) {
    auto reply = conn->ReadResponse(5s);
    ASSERT_TRUE(reply) << "no answer for " << path;
    EXPECT_EQ(reply->body, path);
  }
  EXPECT_FALSE(shared->first_canceled) << "a half-close behind a pipelined request cancelled it";
}

TEST(HttpTimeoutTest, ContextEndsWhenTheHandlerReturns) {
  auto kept = std::make_shared<std::shared_ptr<const platform::Context>>();
  TestServer server([kept](ResponseWriter& w, Request& r) {
    *kept = r.context;
    w.Write(r.context->Done() ? "done" : "active");
  });
  auto reply = HttpExchange(server.port(), BuildRequest("GET", "/"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "active");
  ASSERT_TRUE(*kept);
  EXPECT_TRUE((*kept)->Done()) << "work left behind by a handler is not told to stop";
}

}  // namespace
}  // namespace noven_test
