#include "platform/http/connection_registry.h"

namespace platform::http {

void ConnectionRegistry::Opened(std::size_t loop, Connection* c) {
  by_loop_[loop].insert(c);
  std::lock_guard<std::mutex> lock(mu_);
  ++open_;
}

void ConnectionRegistry::Closed(std::size_t loop, Connection* c) {
  by_loop_[loop].erase(c);
  std::lock_guard<std::mutex> lock(mu_);
  --open_;
  if (open_ == 0) changed_.notify_all();
}

std::size_t ConnectionRegistry::open() const {
  std::lock_guard<std::mutex> lock(mu_);
  return open_;
}

bool ConnectionRegistry::WaitEmpty(Clock::time_point deadline) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_until(lock, deadline, [this] { return open_ == 0; });
}

}  // namespace platform::http
