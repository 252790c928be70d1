// Draining a server: requests in flight finish, idle connections close at
// once, new connections are refused, and handlers still running after the
// drain time are cancelled.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/http/server.h"
#include "support/raw_http.h"
#include "platform/http/test_server.h"

namespace noven_test {
namespace {

using platform::http::Request;
using platform::http::ResponseWriter;
using Clock = std::chrono::steady_clock;

// Sets its flag when the thread that owns it ends, which is before any
// pthread_join of that thread returns.
struct ThreadEndMarker {
  std::shared_ptr<std::atomic<bool>> ended;
  ~ThreadEndMarker() {
    if (ended) *ended = true;
  }
};
thread_local ThreadEndMarker thread_end_marker;

// What handlers and the test share; handlers hold it by shared_ptr because
// a thread a drain gave up on may outlive the test.
struct Gate {
  std::atomic<int> started{0};
  std::atomic<bool> release{false};
  std::atomic<bool> saw_cancel{false};
  std::shared_ptr<std::atomic<bool>> thread_ended = std::make_shared<std::atomic<bool>>(false);
};

// A handler that waits for the test's word, or for its context to end.
platform::http::Handler GatedHandler(std::shared_ptr<Gate> gate) {
  return [gate](ResponseWriter& w, Request& r) {
    thread_end_marker.ended = gate->thread_ended;
    ++gate->started;
    WaitFor([&] { return gate->release.load() || r.context->Done(); }, 30s);
    gate->saw_cancel = r.context->Done();
    w.Write("finished");
  };
}

// Serves on a thread of its own; the future holds how Serve ended.
class ServingServer {
 public:
  explicit ServingServer(platform::http::ServerOptions options) {
    options.idle_timeout = 60s;  // idle connections may close only because of the drain
    options.write_timeout = 60s;
    auto listening = platform::http::Server::Listen(std::move(options));
    if (!listening) {
      ADD_FAILURE() << "listen failed: " << listening.error().message();
      return;
    }
    server_ = std::move(*listening);
    port_ = server_->port();
    std::promise<std::string> ended;
    served_ = ended.get_future();
    thread_ = std::thread([server = server_.get(), ended = std::move(ended)]() mutable {
      ended.set_value(server->Serve().message());
    });
  }
  ~ServingServer() {
    if (!server_) return;
    server_->Shutdown();
    thread_.join();
  }

  platform::http::Server& server() { return *server_; }
  std::uint16_t port() const { return port_; }
  // How Serve ended; nullopt while it still runs after `limit`.
  std::optional<std::string> Served(std::chrono::milliseconds limit) {
    if (served_.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return served_.get();
  }

 private:
  std::unique_ptr<platform::http::Server> server_;
  std::uint16_t port_ = 0;
  std::future<std::string> served_;
  std::thread thread_;
};

TEST(HttpDrainTest, RequestInFlightFinishesAndNewConnectionsAreRefused) {
  auto gate = std::make_shared<Gate>();
  ServingServer serving(ShortTimeouts(GatedHandler(gate)));
  auto busy = RawConnection::Connect(serving.port());
  ASSERT_TRUE(busy);
  ASSERT_TRUE(busy->Send(BuildRequest("GET", "/slow")));
  ASSERT_TRUE(WaitFor([&] { return gate->started == 1; }, 5s));

  serving.server().Drain(30s);
  EXPECT_TRUE(WaitFor([&] { return !RawConnection::Connect(serving.port()); }, 5s))
      << "connections still accepted while draining";
  EXPECT_FALSE(serving.Served(100ms)) << "Serve returned with a request in flight";

  gate->release = true;
  auto reply = busy->ReadResponse(5s);
  ASSERT_TRUE(reply) << "the request in flight lost its response";
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "finished");
  EXPECT_EQ(reply->Header("Connection"), "close");
  EXPECT_TRUE(busy->WaitClosed(5s));

  auto served = serving.Served(10s);
  ASSERT_TRUE(served) << "Serve did not return after the last request";
  EXPECT_EQ(*served, "server drained");
  EXPECT_TRUE(serving.server().drained());
  EXPECT_FALSE(gate->saw_cancel) << "a request finishing within the drain time was cancelled";
  EXPECT_TRUE(*gate->thread_ended) << "Serve returned before the connection thread was joined";
}

TEST(HttpDrainTest, IdleConnectionsCloseAtOnce) {
  auto gate = std::make_shared<Gate>();
  ServingServer serving(ShortTimeouts(GatedHandler(gate)));
  // Kept alive after one answered request.
  auto kept = RawConnection::Connect(serving.port());
  ASSERT_TRUE(kept);
  gate->release = true;
  ASSERT_TRUE(kept->Send(BuildRequest("GET", "/")));
  ASSERT_TRUE(kept->ReadResponse(5s));
  gate->release = false;
  // Connected, nothing sent yet.
  auto silent = RawConnection::Connect(serving.port());
  ASSERT_TRUE(silent);
  // A request in flight keeps the drain going while the idle ones close.
  auto busy = RawConnection::Connect(serving.port());
  ASSERT_TRUE(busy);
  ASSERT_TRUE(busy->Send(BuildRequest("GET", "/slow")));
  ASSERT_TRUE(WaitFor([&] { return gate->started == 2; }, 5s));

  serving.server().Drain(30s);
  EXPECT_TRUE(kept->WaitClosed(5s)) << "an idle keep-alive connection stayed open";
  EXPECT_TRUE(silent->WaitClosed(5s)) << "a connection that sent nothing stayed open";
  EXPECT_FALSE(serving.Served(0ms)) << "Serve returned with a request in flight";

  gate->release = true;
  EXPECT_TRUE(busy->ReadResponse(5s));
  EXPECT_TRUE(serving.Served(10s));
}

TEST(HttpDrainTest, RequestsPastTheDrainTimeAreCancelled) {
  auto gate = std::make_shared<Gate>();
  ServingServer serving(ShortTimeouts(GatedHandler(gate)));
  auto busy = RawConnection::Connect(serving.port());
  ASSERT_TRUE(busy);
  ASSERT_TRUE(busy->Send(BuildRequest("GET", "/never")));
  ASSERT_TRUE(WaitFor([&] { return gate->started == 1; }, 5s));

  serving.server().Drain(200ms);
  auto served = serving.Served(20s);
  ASSERT_TRUE(served) << "Serve did not return after the drain time";
  EXPECT_EQ(*served, "server drained");
  EXPECT_TRUE(gate->saw_cancel) << "the handler's context was not cancelled";
  EXPECT_TRUE(*gate->thread_ended) << "Serve returned before the connection thread was joined";
  EXPECT_FALSE(busy->ReadResponse(5s)) << "a response written after the drain time";
}

TEST(HttpDrainTest, HandlerIgnoringCancellationIsLeftBehind) {
  struct Stubborn {
    std::atomic<bool> started{false};
  };
  auto stubborn = std::make_shared<Stubborn>();
  ServingServer serving(ShortTimeouts([stubborn](ResponseWriter& w, Request&) {
    stubborn->started = true;
    std::this_thread::sleep_for(4s);
    w.Write("late");
  }));
  auto busy = RawConnection::Connect(serving.port());
  ASSERT_TRUE(busy);
  ASSERT_TRUE(busy->Send(BuildRequest("GET", "/")));
  ASSERT_TRUE(WaitFor([&] { return stubborn->started.load(); }, 5s));

  serving.server().Drain(100ms);
  auto served = serving.Served(20s);
  ASSERT_TRUE(served) << "Serve waited for a handler that ignores cancellation";
  EXPECT_EQ(*served,
            "server drained; 1 request(s) ignored their cancellation and were left running");
}

TEST(HttpDrainTest, DrainWithNothingInFlightReturnsAtOnce) {
  ServingServer serving(ShortTimeouts([](ResponseWriter& w, Request&) { w.Write("x"); }));
  serving.server().Drain(30s);
  serving.server().Drain(0ms);  // later calls change nothing
  auto served = serving.Served(10s);
  ASSERT_TRUE(served);
  EXPECT_EQ(*served, "server drained");
  EXPECT_FALSE(RawConnection::Connect(serving.port()));
}

}  // namespace
}  // namespace noven_test
