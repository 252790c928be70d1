// An in-process HTTP server for the server tests: 127.0.0.1 on a free port,
// time-outs short enough that the tests about them run quickly.
#ifndef TESTS_PLATFORM_HTTP_TEST_SERVER_H_
#define TESTS_PLATFORM_HTTP_TEST_SERVER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "platform/http/server.h"

namespace noven_test {

using namespace std::chrono_literals;

// Polls `done` every 5 ms for up to `limit`; whether it came true.
template <class Predicate>
bool WaitFor(Predicate done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline platform::http::ServerOptions ShortTimeouts(platform::http::Handler handler) {
  platform::http::ServerOptions options;
  options.address = "127.0.0.1:0";
  options.handler = std::move(handler);
  options.read_timeout = 300ms;
  options.idle_timeout = 500ms;
  options.write_timeout = 500ms;
  return options;
}

// Handlers may outlive the test body on connection threads that are still
// winding down: give them state through shared_ptr captures, never through
// references to the test's locals.
class TestServer {
 public:
  explicit TestServer(platform::http::ServerOptions options) {
    auto listening = platform::http::Server::Listen(std::move(options));
    if (!listening) {
      ADD_FAILURE() << "listen failed: " << listening.error().message();
      return;
    }
    server_ = std::move(*listening);
    serving_ = std::thread([server = server_.get()] { server->Serve(); });
  }
  explicit TestServer(platform::http::Handler handler) : TestServer(ShortTimeouts(handler)) {}

  ~TestServer() {
    if (!server_) return;
    server_->Shutdown();
    serving_.join();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return server_ ? server_->port() : 0; }

 private:
  std::unique_ptr<platform::http::Server> server_;
  std::thread serving_;
};

}  // namespace noven_test

#endif  // TESTS_PLATFORM_HTTP_TEST_SERVER_H_
