#include "platform/turn_lock.h"

namespace platform {

void TurnLock::lock() {
  std::unique_lock<std::mutex> guard(mu_);
  ++writers_waiting_;
  writers_cv_.wait(guard, [this] { return !writing_ && readers_ == 0; });
  --writers_waiting_;
  writing_ = true;
}

void TurnLock::unlock() {
  {
    std::lock_guard<std::mutex> guard(mu_);
    writing_ = false;
    ++writes_done_;
    // The held-back readers are admitted here, before any writer can take
    // the lock again: a writer that is already waiting now waits for them.
    readers_ += readers_waiting_;
    readers_waiting_ = 0;
  }
  readers_cv_.notify_all();
  writers_cv_.notify_one();
}

void TurnLock::lock_shared() {
  std::unique_lock<std::mutex> guard(mu_);
  if (!writing_ && writers_waiting_ == 0) {
    ++readers_;
    return;
  }
  ++readers_waiting_;
  const std::uint64_t admitted_after = writes_done_;
  readers_cv_.wait(guard, [&] { return writes_done_ != admitted_after; });
}

void TurnLock::unlock_shared() {
  bool last = false;
  {
    std::lock_guard<std::mutex> guard(mu_);
    last = --readers_ == 0;
  }
  if (last) writers_cv_.notify_one();
}

}  // namespace platform
