/*
 * Counts the slots held under a mutex, with a condition variable to wake waiters. Each counted
 * Slot points back at its limiter, which must therefore outlive it.
 */
#include "platform/slot_limiter.h"

#include <algorithm>

namespace platform {

namespace {

// The context is polled, as every wait polls it (see cancellation.h): a
// caller who left is noticed within this long.
constexpr std::chrono::milliseconds kPollEvery{20};

}  // namespace

SlotLimiter::Slot& SlotLimiter::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    Release();
    owner_ = other.owner_;
    other.owner_ = nullptr;
  }
  return *this;
}

void SlotLimiter::Slot::Release() {
  if (owner_ != nullptr) owner_->Give();
  owner_ = nullptr;
}

SlotLimiter::Outcome SlotLimiter::Take(const Context& ctx, std::chrono::milliseconds wait,
                                       Slot& slot) {
  // Gives back whatever the caller's slot held before waiting; with a capacity of 1 it would
  // otherwise wait for itself.
  slot = Slot();
  // The slot stays empty here, so its release gives nothing back and held_ stays 0.
  if (capacity_ == 0) return Outcome::kTaken;
  const auto until = std::chrono::steady_clock::now() + wait;
  std::unique_lock lock(mu_);
  while (held_ >= capacity_) {
    if (ctx.Done()) return Outcome::kCancelled;
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return Outcome::kTimedOut;
    freed_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(until - now, kPollEvery));
  }
  ++held_;
  slot = Slot(this);
  return Outcome::kTaken;
}

std::size_t SlotLimiter::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

void SlotLimiter::Give() {
  {
    std::lock_guard lock(mu_);
    --held_;
  }
  freed_.notify_one();
}

}  // namespace platform
