#include "platform/http_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>

#include "platform/connection_threads.h"
#include "platform/descriptor_reserve.h"
#include "platform/http_connection.h"
#include "platform/listener.h"
#include "platform/shutdown_signal.h"

namespace platform::http {

namespace {

using Clock = std::chrono::steady_clock;

// Connection threads do little: parse, call the handler, write. A small
// stack keeps many thousands of idle or waiting connections affordable.
// The sanitizers' instrumented frames need more room.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kConnectionStack = 1024 * 1024;
#else
constexpr std::size_t kConnectionStack = 256 * 1024;
#endif

// How often accepting, paused for want of descriptors, looks again.
constexpr auto kShortagePause = std::chrono::milliseconds(20);

constexpr auto kFirstBackoff = std::chrono::milliseconds(5);
constexpr auto kLongestBackoff = std::chrono::seconds(1);

// Waits longer after each consecutive failure; a success starts it over.
class Backoff {
 public:
  void Wait() {
    delay_ = delay_.count() == 0 ? kFirstBackoff
                                 : std::min<std::chrono::milliseconds>(delay_ * 2, kLongestBackoff);
    std::this_thread::sleep_for(delay_);
  }
  void Reset() { delay_ = std::chrono::milliseconds(0); }

 private:
  std::chrono::milliseconds delay_{0};
};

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

// Threads that served a connection wait this long for the next one
// before ending; this many may wait at once.
constexpr std::size_t kMaxParkedThreads = 32;
constexpr auto kParkTime = std::chrono::seconds(5);

// After the drain time, cancelled requests get this long to unwind before
// Serve gives up on them.
constexpr auto kStopGrace = std::chrono::seconds(2);

}  // namespace

struct Server::Impl {
  std::shared_ptr<const ServerOptions> options;
  std::shared_ptr<ShutdownSignal> shutdown;
  ConnectionThreads threads{{kConnectionStack, kMaxParkedThreads, kParkTime}};

  std::mutex mu;  // guards what follows
  int fd = -1;    // the listener; -1 once closed
  bool drain_asked = false;
  Clock::time_point drain_deadline = Clock::time_point::max();
  bool drained = false;

  void CloseListener() {
    std::lock_guard<std::mutex> lock(mu);
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() { impl_->CloseListener(); }

Result<std::unique_ptr<Server>> Server::Listen(ServerOptions options) {
  Result<std::shared_ptr<ShutdownSignal>> shutdown = ShutdownSignal::Make();
  if (!shutdown) return std::unexpected(shutdown.error());
  Result<int> fd = OpenListener(options.address);
  if (!fd) return std::unexpected(fd.error());
  // Serve polls the listener beside the shutdown signal, then accepts
  // without blocking: a connection reset in between must not stall it.
  ::fcntl(*fd, F_SETFL, ::fcntl(*fd, F_GETFL) | O_NONBLOCK);
  auto impl = std::make_unique<Impl>();
  impl->fd = *fd;
  impl->options = std::make_shared<const ServerOptions>(std::move(options));
  impl->shutdown = std::move(*shutdown);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->fd < 0) return 0;
  if (::getsockname(impl_->fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

Error Server::Serve() {
  Backoff backoff;
  int listener;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    listener = impl_->fd;
  }
  DescriptorReserve reserve(impl_->options->fd_reserve);
  for (;;) {
    if (impl_->shutdown->draining()) return FinishDrain();
    pollfd ready[2] = {{listener, POLLIN, 0}, {impl_->shutdown->drain_fd(), POLLIN, 0}};
    if (::poll(ready, 2, -1) < 0 && errno != EINTR) {
      return Error("accept tcp " + impl_->options->address + ": poll: " + std::strerror(errno));
    }
    if (ready[1].revents != 0) continue;
    if (ready[0].revents == 0) continue;
    // Checked with a connection waiting, so the verdict is fresh when it
    // is accepted. A listener shut for good goes on to fail its accept.
    const bool listener_ended = (ready[0].revents & (POLLHUP | POLLERR)) != 0;
    if (!listener_ended && !reserve.HasRoom()) {
      WaitForDrainOr(kShortagePause);
      continue;
    }
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      int err = errno;
      if (IsShortage(err)) {
        backoff.Wait();
        continue;
      }
      if (IsTransient(err)) continue;
      return Error("accept tcp " + impl_->options->address + ": accept: " + std::strerror(err));
    }
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    bool started = impl_->threads.Run(
        [fd, options = impl_->options, shutdown = impl_->shutdown, accepted = Clock::now()] {
          if (options->on_connection) options->on_connection(true);
          ServeConnection(fd, options, shutdown, accepted);
          if (options->on_connection) options->on_connection(false);
        });
    if (!started) {
      ::close(fd);
      backoff.Wait();
      continue;
    }
    backoff.Reset();
  }
}

void Server::WaitForDrainOr(std::chrono::milliseconds pause) {
  pollfd drain{impl_->shutdown->drain_fd(), POLLIN, 0};
  ::poll(&drain, 1, static_cast<int>(pause.count()));
}

Error Server::FinishDrain() {
  impl_->CloseListener();
  Clock::time_point deadline;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    deadline = impl_->drain_deadline;
  }
  bool finished = impl_->threads.WaitIdle(deadline);
  if (!finished) {
    impl_->shutdown->Stop();
    finished = impl_->threads.WaitIdle(Clock::now() + kStopGrace);
  }
  impl_->threads.Stop();
  std::size_t left = impl_->threads.busy();
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->drained = true;
  }
  if (finished) return Error("server drained");
  return Error("server drained; " + std::to_string(left) +
               " request(s) ignored their cancellation and were left running");
}

void Server::Drain(std::chrono::milliseconds drain_time) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (impl_->drain_asked) return;
    impl_->drain_asked = true;
    impl_->drain_deadline = Clock::now() + drain_time;
  }
  impl_->shutdown->BeginDrain();
}

bool Server::drained() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->drained;
}

void Server::Shutdown() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->fd >= 0) ::shutdown(impl_->fd, SHUT_RDWR);
}

Error ListenAndServe(ServerOptions options) {
  Result<std::unique_ptr<Server>> server = Server::Listen(std::move(options));
  if (!server) return server.error();
  return (*server)->Serve();
}

void RaiseOpenFilesLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace platform::http
