#include "platform/http/acceptor.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>

#include "platform/http/descriptor_reserve.h"

namespace platform::http {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// How often accepting, paused for want of descriptors, looks again.
constexpr auto kShortagePause = std::chrono::milliseconds(20);
constexpr auto kFirstBackoff = std::chrono::milliseconds(5);
constexpr auto kLongestBackoff = std::chrono::milliseconds(1000);

// Out of descriptors or memory: waiting lets other connections finish.
bool IsShortage(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// Failures that belong to one pending connection, not to the listener.
bool IsTransient(int err) {
  switch (err) {
    case EINTR:
    case EAGAIN:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// Waits longer after each consecutive failure; a success starts it over.
std::chrono::milliseconds NextBackoff(std::chrono::milliseconds last) {
  return last.count() == 0 ? kFirstBackoff : std::min(last * 2, kLongestBackoff);
}

}  // namespace

LoopTask<void> AcceptConnections(Acceptor& acceptor, std::size_t loop, ConnectionShared shared,
                                 std::function<void(Error)> failed) {
  const LoopExecutor executor = acceptor.get_executor();
  DescriptorReserve reserve(shared.options->fd_reserve);
  Connection::Timer pause(executor);
  std::chrono::milliseconds backoff{0};
  bool accepted = false;  // the last try took a connection
  for (;;) {
    error_code ec;
    if (accepted) {
      // More may be queued: try again at once, after the loop's other
      // work. A wait for readability would re-arm the listener in epoll
      // for every connection.
      co_await asio::post(executor, kOnLoop);
    } else {
      co_await acceptor.async_wait(Acceptor::wait_read, asio::redirect_error(kOnLoop, ec));
    }
    accepted = false;
    if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
    // Checked with a connection waiting, so the verdict is fresh when it is
    // accepted.
    if (!ec && !reserve.HasRoom()) {
      pause.expires_after(kShortagePause);
      co_await pause.async_wait(asio::redirect_error(kOnLoop, ec));
      continue;
    }
    // Taken at once or not at all: every loop wakes for the same waiting
    // connection, and an accept left pending by the loops that lost the
    // race would take a later connection without a fresh look at the
    // reserve.
    // The listener is non-blocking (Server::Listen), so this never waits.
    Connection::Socket socket(executor);
    acceptor.accept(socket, ec);
    if (!acceptor.is_open()) co_return;
    if (ec == asio::error::would_block || ec == asio::error::try_again) continue;
    if (ec) {
      const int err = ec.value();
      if (IsShortage(err)) {
        backoff = NextBackoff(backoff);
        pause.expires_after(backoff);
        co_await pause.async_wait(asio::redirect_error(kOnLoop, ec));
        continue;
      }
      if (IsTransient(err)) continue;
      failed(Error("accept tcp " + shared.options->address + ": accept: " + std::strerror(err)));
      co_return;
    }
    backoff = std::chrono::milliseconds(0);
    accepted = true;
    socket.set_option(asio::ip::tcp::no_delay(true), ec);
    // A handler on the pool reads and writes the socket with blocking calls
    // of its own, which poll rather than block.
    socket.non_blocking(true, ec);
    auto connection = std::make_shared<Connection>(std::move(socket), loop, shared);
    asio::co_spawn(executor, Connection::Serve(std::move(connection), Clock::now()),
                   asio::detached);
  }
}

}  // namespace platform::http
