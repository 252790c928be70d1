// Notices clients that go away while their request is being handled.
//
// One process-wide thread waits on the sockets of open connections and
// cancels the context of the request being handled when its peer hangs up.
// A half-close is a departure only when nothing the client sent is left to
// read: pipelined requests followed by a FIN still expect their answers.
//
// A connection is registered once, at its first request, and stays so until
// it ends; a request only swaps the context to cancel, under a lock of the
// connection's own, without a system call.
#ifndef PLATFORM_HTTP_CLIENT_WATCH_H_
#define PLATFORM_HTTP_CLIENT_WATCH_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "platform/cancellation.h"

namespace platform::http {

// What the watcher knows of one connection.
struct WatchedSocket {
  int fd = -1;
  std::uint64_t ticket = 0;          // 0 while not registered
  std::mutex mu;                     // guards what follows
  std::shared_ptr<Context> context;  // the request being handled, if any
  bool bytes_buffered = false;       // its owner holds bytes of a later request
  bool half_closed = false;          // the peer sent its FIN
  bool gone = false;                 // the peer reset or the socket failed
  // The FIN was judged for this request and found not to be a departure
  // (bytes it sent were left to read): only a reset counts from then on.
  bool reset_only = false;
};

class ClientWatch {
 public:
  // The process-wide watcher, started on first use.
  static ClientWatch& Get();

  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  // Starts watching `socket`; false when it cannot be watched.
  bool Register(WatchedSocket& socket);
  // Stops watching. After it returns the watcher no longer touches the fd.
  void Unregister(WatchedSocket& socket);

 private:
  ClientWatch();
  void Run();
  void OnEvent(std::uint64_t ticket, std::uint32_t events);

  int epoll_fd_ = -1;
  std::mutex mu_;
  std::uint64_t next_ticket_ = 1;
  std::unordered_map<std::uint64_t, WatchedSocket*> sockets_;
};

// Watches one connection for as long as it lives; one request at a time.
class ConnectionWatch {
 public:
  explicit ConnectionWatch(int fd) { socket_.fd = fd; }
  // Stop().
  ~ConnectionWatch();
  ConnectionWatch(const ConnectionWatch&) = delete;
  ConnectionWatch& operator=(const ConnectionWatch&) = delete;

  // Cancels `context` if the peer goes away before End. Pass
  // `bytes_buffered` when the caller already holds bytes of a later
  // request: then only a reset counts as leaving.
  void Begin(std::shared_ptr<Context> context, bool bytes_buffered);
  void End();
  // Stops watching; call before closing the fd. Later calls do nothing.
  void Stop();

 private:
  WatchedSocket socket_;
  bool registered_tried_ = false;
};

// Begin for the duration of a scope.
class ScopedRequestWatch {
 public:
  ScopedRequestWatch(ConnectionWatch& watch, std::shared_ptr<Context> context, bool bytes_buffered)
      : watch_(watch) {
    watch_.Begin(std::move(context), bytes_buffered);
  }
  ~ScopedRequestWatch() { watch_.End(); }
  ScopedRequestWatch(const ScopedRequestWatch&) = delete;
  ScopedRequestWatch& operator=(const ScopedRequestWatch&) = delete;

 private:
  ConnectionWatch& watch_;
};

}  // namespace platform::http

#endif  // PLATFORM_HTTP_CLIENT_WATCH_H_
