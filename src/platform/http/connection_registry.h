// The open connections of one server, for its drain: a count across its
// loops that can be waited on, and per loop the set of that loop's own
// connections, so that a drain can reach each one on its thread.
//
// Thread-safe: Opened, Closed and WaitEmpty from any thread; the set of a
// loop only from that loop's thread.
#ifndef PLATFORM_HTTP_CONNECTION_REGISTRY_H_
#define PLATFORM_HTTP_CONNECTION_REGISTRY_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace platform::http {

class Connection;

class ConnectionRegistry {
 public:
  using Clock = std::chrono::steady_clock;

  explicit ConnectionRegistry(std::size_t loops) : by_loop_(loops) {}

  // On the connection's loop.
  void Opened(std::size_t loop, Connection* c);
  void Closed(std::size_t loop, Connection* c);

  // The connections of `loop`; only on that loop's thread.
  const std::unordered_set<Connection*>& On(std::size_t loop) const { return by_loop_[loop]; }

  std::size_t open() const;
  // Waits until no connection is open or `deadline` passes; true when none is.
  bool WaitEmpty(Clock::time_point deadline) const;

 private:
  std::vector<std::unordered_set<Connection*>> by_loop_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::atomic<std::size_t> open_{0};
};

}  // namespace platform::http

#endif  // PLATFORM_HTTP_CONNECTION_REGISTRY_H_
