// Raw bytes sent to the server's connection loop, then the end of the
// stream: whatever arrives, the server answers with well-formed HTTP/1.1
// or says nothing, and then closes the connection and gives back its
// descriptor. The peer is one end of a socket pair; the server serves the
// other end on its own thread, as it does each accepted connection.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz_support.h"
#include "noven/routes.h"
#include "platform/http/lone_connection.h"
#include "platform/http/router.h"
#include "platform/http/server.h"

namespace {

namespace http = platform::http;
using Clock = std::chrono::steady_clock;

// Well past the server's own time-outs below: a connection still open by
// then is stuck.
constexpr auto kGiveUpAfter = std::chrono::seconds(5);

// Reads the whole body, as the ask route does, and reports its size.
void Echo(http::ResponseWriter& w, http::Request& r) {
  char buffer[100];
  std::size_t total = 0;
  for (;;) {
    auto n = r.body->Read(buffer, sizeof buffer);
    if (!n) {
      w.WriteHeader(400);
      return;
    }
    if (*n == 0) break;
    total += *n;
  }
  w.Write(std::to_string(total));
}

std::shared_ptr<const http::ServerOptions> MakeOptions() {
  static noven::PendravaServer health_only{nullptr};
  auto router = std::make_shared<http::Router>();
  router->Handle("/echo", Echo);
  // Leaves the body unread, so the server has to drain or drop it.
  router->Handle("/skip", [](http::ResponseWriter& w, http::Request&) { w.Write("skipped"); });
  router->Handle("/healthz", [](http::ResponseWriter& w, http::Request& r) {
    health_only.HandleHealthz(w, r);
  });

  auto options = std::make_shared<http::ServerOptions>();
  options->handler = [router](http::ResponseWriter& w, http::Request& r) { router->Serve(w, r); };
  options->read_timeout = std::chrono::seconds(1);
  options->write_timeout = std::chrono::seconds(1);
  options->idle_timeout = std::chrono::seconds(1);
  // Small enough for the fuzzer's inputs to reach both limits.
  options->header_limit = 2048;
  options->drain_limit = 1024;
  return options;
}

// Sends `input`, ends the stream, and collects the reply until the server
// closes. Fails the run when the server keeps the connection open.
std::string Exchange(int fd, std::string_view input) {
  std::string reply;
  std::size_t sent = 0;
  bool write_open = true;
  const Clock::time_point give_up = Clock::now() + kGiveUpAfter;
  for (;;) {
    if (write_open && sent == input.size()) {
      ::shutdown(fd, SHUT_WR);
      write_open = false;
    }
    pollfd p{fd, static_cast<short>(POLLIN | (write_open ? POLLOUT : 0)), 0};
    fuzz::Require(Clock::now() < give_up, "the server neither answered nor closed in time");
    if (::poll(&p, 1, 100) <= 0) continue;
    if (write_open && (p.revents & POLLOUT) != 0) {
      ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      // A server that stopped reading and closed ends the sending too.
      if (n < 0 && errno != EAGAIN && errno != EINTR) write_open = false;
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
      char buffer[4096];
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return reply;
      if (n > 0) reply.append(buffer, static_cast<std::size_t>(n));
    }
  }
}

void CheckReply(std::string_view reply) {
  if (reply.empty()) return;
  fuzz::Require(reply.starts_with("HTTP/1.1 "), "a reply that is not HTTP/1.1");
  boost::beast::http::response_parser<boost::beast::http::empty_body> parser;
  parser.eager(false);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(reply.data(), reply.size()), ec);
  fuzz::Require(!ec || ec == boost::beast::http::error::need_more ||
                    ec == boost::beast::http::error::unexpected_body,
                "the first response's header does not parse");
  fuzz::Require(parser.is_header_done(), "the first response's header is cut short");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::shared_ptr<const http::ServerOptions> options = MakeOptions();

  int fds[2];
  fuzz::Require(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair");
  const int server_fd = fds[0];
  const int client_fd = fds[1];
  ::fcntl(server_fd, F_SETFL, ::fcntl(server_fd, F_GETFL) | O_NONBLOCK);
  ::fcntl(client_fd, F_SETFL, ::fcntl(client_fd, F_GETFL) | O_NONBLOCK);

  std::thread server([server_fd] { http::ServeConnection(server_fd, options, Clock::now()); });
  std::string reply =
      Exchange(client_fd, std::string_view(reinterpret_cast<const char*>(data), size));
  server.join();
  ::close(client_fd);

  fuzz::Require(::fcntl(server_fd, F_GETFD) == -1 && errno == EBADF,
                "the server did not close its end of the connection");
  CheckReply(reply);
  return 0;
}
