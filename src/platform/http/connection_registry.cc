#include "platform/http/connection_registry.h"

namespace platform::http {

// The count is an atomic, since every loop opens and closes connections
// all the time and a lock shared by the loops would be fought over for
// each one; the lock is taken only when the count reaches zero. A waiter
// checks the count under the lock, so the notice cannot slip in between
// its check and its wait.
void ConnectionRegistry::Opened(std::size_t loop, Connection* c) {
  by_loop_[loop].insert(c);
  open_.fetch_add(1, std::memory_order_relaxed);
}

void ConnectionRegistry::Closed(std::size_t loop, Connection* c) {
  by_loop_[loop].erase(c);
  if (open_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  std::lock_guard<std::mutex> lock(mu_);
  changed_.notify_all();
}

std::size_t ConnectionRegistry::open() const { return open_.load(std::memory_order_acquire); }

bool ConnectionRegistry::WaitEmpty(Clock::time_point deadline) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_until(lock, deadline, [this] { return open() == 0; });
}

}  // namespace platform::http
