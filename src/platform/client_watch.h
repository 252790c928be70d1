// Notices clients that go away while their request is being handled.
//
// One process-wide thread waits on the sockets of connections whose handler
// is running and cancels the request's context when the peer hangs up. A
// half-close is a departure only when nothing the client sent is left to
// read: pipelined requests followed by a FIN still expect their answers.
#ifndef PLATFORM_CLIENT_WATCH_H_
#define PLATFORM_CLIENT_WATCH_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/cancellation.h"

namespace platform::http {

class ClientWatch {
 public:
  // The process-wide watcher, started on first use.
  static ClientWatch& Get();

  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  // Cancels `context` if the peer of `fd` goes away before Forget. Pass
  // `bytes_buffered` when the caller already holds bytes of a later request:
  // then only a reset counts as leaving.
  // Returns a ticket for Forget; 0 when the socket cannot be watched.
  std::uint64_t Watch(int fd, std::shared_ptr<Context> context, bool bytes_buffered);
  // Stops watching. After it returns the watcher no longer touches the fd.
  void Forget(std::uint64_t ticket);

 private:
  struct Entry {
    int fd;
    std::shared_ptr<Context> context;
    bool bytes_buffered;
  };

  ClientWatch();
  void Run();
  void OnEvent(std::uint64_t ticket, std::uint32_t events);

  int epoll_fd_ = -1;
  std::mutex mu_;
  std::uint64_t next_ticket_ = 1;
  std::unordered_map<std::uint64_t, Entry> entries_;
};

// Watches for the duration of a scope.
class ScopedClientWatch {
 public:
  ScopedClientWatch(int fd, std::shared_ptr<Context> context, bool bytes_buffered)
      : ticket_(ClientWatch::Get().Watch(fd, std::move(context), bytes_buffered)) {}
  ~ScopedClientWatch() { ClientWatch::Get().Forget(ticket_); }
  ScopedClientWatch(const ScopedClientWatch&) = delete;
  ScopedClientWatch& operator=(const ScopedClientWatch&) = delete;

 private:
  std::uint64_t ticket_;
};

}  // namespace platform::http

#endif  // PLATFORM_CLIENT_WATCH_H_
