#include "platform/http/server.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "platform/http/client_watch.h"
#include "platform/http/handler_pool.h"
#include "platform/http/acceptor.h"
#include "platform/http/connection.h"
#include "platform/http/connection_registry.h"
#include "platform/http/event_loops.h"
#include "platform/http/listener.h"
#include "platform/http/shutdown_signal.h"

namespace platform::http {

namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Pool threads do what a handler that may block does: parse its body, wait
// for the store or the model, write. A small stack keeps many thousands of
// asks in flight affordable. The sanitizers' instrumented frames need more.
#if defined(__SANITIZE_ADDRESS__)
constexpr std::size_t kPoolStack = 1024 * 1024;
#else
constexpr std::size_t kPoolStack = 256 * 1024;
#endif

// Pool threads that served a request wait this long for the next one
// before ending; this many may wait at once.
constexpr std::size_t kMaxParkedThreads = 32;
constexpr auto kParkTime = std::chrono::seconds(5);

// After the drain time, cancelled requests get this long to unwind before
// Serve gives up on them.
constexpr auto kStopGrace = std::chrono::seconds(2);

// The loops with an acceptor each. Acceptors go before the loops that run
// them; both go only once no pool thread still serves one of their
// connections.
struct Loops {
  explicit Loops(std::size_t count) : loops(count) {}
  EventLoops loops;
  std::vector<std::unique_ptr<Acceptor>> acceptors;
};

// Loops kept, stopped, for handlers a server left running when it went.
// They stay reachable, never destroyed: a handler may come back to its
// coroutine at any time.
void Abandon(std::unique_ptr<Loops> loops) {
  static std::mutex mu;
  static auto* abandoned = new std::vector<std::unique_ptr<Loops>>();
  std::lock_guard<std::mutex> lock(mu);
  abandoned->push_back(std::move(loops));
}

}  // namespace

struct Server::Impl {
  ConnectionShared shared;
  std::unique_ptr<Loops> loops;

  std::mutex mu;  // guards what follows
  std::condition_variable wake;
  int fd = -1;  // the listener; -1 once closed
  bool serving = false;
  bool drain_asked = false;
  Clock::time_point drain_deadline = Clock::time_point::max();
  bool drained = false;
  std::optional<Error> failed;  // accepting failed for good

  // Posts `job(loop index)` to every loop.
  template <class Job>
  void OnEveryLoop(Job job) {
    for (std::size_t i = 0; i < loops->loops.size(); ++i) {
      asio::post(loops->loops.loop(i), [job, i] { job(i); });
    }
  }

  void CloseListener() {
    std::lock_guard<std::mutex> lock(mu);
    if (fd < 0) return;
    // The loops' acceptors hold duplicates of this socket and close them
    // only when their loops get to it; shutting the socket itself stops
    // the listening at once, for every duplicate, so that no connection is
    // taken once this returns, and wakes the acceptors' waits.
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    fd = -1;
    Loops* l = loops.get();
    OnEveryLoop([l](std::size_t i) {
      if (i < l->acceptors.size()) l->acceptors[i]->close();
    });
  }

  void Failed(Error cause) {
    std::lock_guard<std::mutex> lock(mu);
    if (!failed) failed = std::move(cause);
    wake.notify_all();
  }

  Status StartLoops();
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() {
  impl_->CloseListener();
  impl_->loops->loops.Stop();
  impl_->loops->loops.Join();
  // A handler still running on the pool holds a coroutine of a loop; the
  // loops stay, stopped, for it to come back to.
  if (impl_->shared.pool->busy() > 0) {
    Abandon(std::move(impl_->loops));
    return;
  }
  impl_->loops->acceptors.clear();
  impl_->loops.reset();
}

Result<std::unique_ptr<Server>> Server::Listen(ServerOptions options) {
  Result<std::shared_ptr<ShutdownSignal>> shutdown = ShutdownSignal::Make();
  if (!shutdown) return std::unexpected(shutdown.error());
  Result<int> fd = OpenListener(options.address);
  if (!fd) return std::unexpected(fd.error());
  // The watcher's thread is there from the start, not with the first
  // request that needs it.
  ClientWatch::Get();
  auto impl = std::make_unique<Impl>();
  impl->fd = *fd;
  impl->loops = std::make_unique<Loops>(EventLoops::DefaultCount());
  impl->shared.options = std::make_shared<const ServerOptions>(std::move(options));
  impl->shared.shutdown = std::move(*shutdown);
  impl->shared.pool = std::make_shared<HandlerPool>(
      HandlerPool::Limits{kPoolStack, kMaxParkedThreads, kParkTime});
  impl->shared.registry = std::make_shared<ConnectionRegistry>(impl->loops->loops.size());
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

// Called with `mu` held.
Status Server::Impl::StartLoops() {
  sockaddr_storage address{};
  socklen_t length = sizeof(address);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return Fail("accept tcp " + shared.options->address + ": getsockname: " +
                std::strerror(errno));
  }
  const auto protocol = address.ss_family == AF_INET6 ? asio::ip::tcp::v6() : asio::ip::tcp::v4();
  for (std::size_t i = 0; i < loops->loops.size(); ++i) {
    const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
      return Fail("accept tcp " + shared.options->address + ": dup: " + std::strerror(errno));
    }
    auto acceptor = std::make_unique<Acceptor>(loops->loops.loop(i).get_executor());
    boost::system::error_code ec;
    acceptor->assign(protocol, copy, ec);
    if (!ec) acceptor->non_blocking(true, ec);
    if (ec) {
      ::close(copy);
      return Fail("accept tcp " + shared.options->address + ": " + ec.message());
    }
    loops->acceptors.push_back(std::move(acceptor));
  }
  for (std::size_t i = 0; i < loops->loops.size(); ++i) {
    asio::co_spawn(loops->loops.loop(i),
                   AcceptConnections(*loops->acceptors[i], i, shared,
                                     [this](Error cause) { Failed(std::move(cause)); }),
                   asio::detached);
  }
  loops->loops.Start();
  return Ok();
}

Error Server::Serve() {
  std::unique_lock<std::mutex> lock(impl_->mu);
  if (!impl_->serving) {
    impl_->serving = true;
    if (impl_->fd >= 0) {
      if (Status started = impl_->StartLoops(); !started) return started.error();
    }
  }
  impl_->wake.wait(lock, [this] { return impl_->drain_asked || impl_->failed.has_value(); });
  if (impl_->drain_asked) {
    lock.unlock();
    return FinishDrain();
  }
  return *impl_->failed;
}

Error Server::FinishDrain() {
  impl_->CloseListener();
  ConnectionRegistry* registry = impl_->shared.registry.get();
  impl_->OnEveryLoop([registry](std::size_t i) {
    for (Connection* c : registry->On(i)) c->Drain();
  });
  Clock::time_point deadline;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    deadline = impl_->drain_deadline;
  }
  bool finished = registry->WaitEmpty(deadline);
  if (!finished) {
    impl_->shared.shutdown->Stop();
    impl_->OnEveryLoop([registry](std::size_t i) {
      for (Connection* c : registry->On(i)) c->Stop();
    });
    finished = registry->WaitEmpty(Clock::now() + kStopGrace);
  }
  HandlerPool& pool = *impl_->shared.pool;
  // A connection ends just before its pool thread is free again.
  if (finished) finished = pool.WaitIdle(Clock::now() + kStopGrace);
  pool.Stop();
  std::size_t left = pool.busy();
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
  impl_->shared.shutdown->BeginDrain();
  impl_->wake.notify_all();
}

bool Server::drained() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->drained;
}

void Server::Shutdown() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->fd >= 0) ::shutdown(impl_->fd, SHUT_RDWR);
}

void RaiseOpenFilesLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace platform::http
