#include "platform/http_server.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "platform/http_connection.h"
#include "platform/listener.h"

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

struct ConnectionStart {
  int fd;
  std::shared_ptr<const ServerOptions> options;
  Clock::time_point accepted;
};

void* RunConnection(void* arg) {
  std::unique_ptr<ConnectionStart> start(static_cast<ConnectionStart*>(arg));
  ServeConnection(start->fd, std::move(start->options), start->accepted);
  return nullptr;
}

bool StartConnectionThread(std::unique_ptr<ConnectionStart>& start) {
  pthread_attr_t attr;
  if (::pthread_attr_init(&attr) != 0) return false;
  ::pthread_attr_setstacksize(&attr, kConnectionStack);
  ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  int rc = ::pthread_create(&thread, &attr, RunConnection, start.get());
  ::pthread_attr_destroy(&attr);
  if (rc != 0) return false;
  start.release();
  return true;
}

}  // namespace

struct Server::Impl {
  int fd = -1;
  std::shared_ptr<const ServerOptions> options;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  if (impl_->fd >= 0) ::close(impl_->fd);
}

Result<std::unique_ptr<Server>> Server::Listen(ServerOptions options) {
  Result<int> fd = OpenListener(options.address);
  if (!fd) return std::unexpected(fd.error());
  auto impl = std::make_unique<Impl>();
  impl->fd = *fd;
  impl->options = std::make_shared<const ServerOptions>(std::move(options));
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

std::uint16_t Server::port() const {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (::getsockname(impl_->fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) return 0;
  if (address.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
  }
  return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

Error Server::Serve() {
  Backoff backoff;
  for (;;) {
    int fd = ::accept4(impl_->fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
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
    auto start =
        std::make_unique<ConnectionStart>(ConnectionStart{fd, impl_->options, Clock::now()});
    if (!StartConnectionThread(start)) {
      ::close(fd);
      backoff.Wait();
      continue;
    }
    backoff.Reset();
  }
}

void Server::Shutdown() { ::shutdown(impl_->fd, SHUT_RDWR); }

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
