// A fixed number of slots for work that must not run more than so many at
// once. Take waits for a free slot for at most a given time, and stops
// waiting as soon as the caller's context ends; a slot is given back when
// the Slot that holds it is destroyed. Waiters are woken in no set order.
// A limiter of capacity 0 sets no limit: every Take succeeds at once.
//
// Thread-safe: Take may be called from any number of threads at once.
#ifndef PLATFORM_SLOT_LIMITER_H_
#define PLATFORM_SLOT_LIMITER_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "platform/cancellation.h"

namespace platform {

class SlotLimiter {
 public:
  explicit SlotLimiter(std::size_t capacity) : capacity_(capacity) {}
  SlotLimiter(const SlotLimiter&) = delete;
  SlotLimiter& operator=(const SlotLimiter&) = delete;

  // One slot held; moving it hands the slot over, destroying it gives the
  // slot back.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
    Slot& operator=(Slot&& other) noexcept;
    ~Slot() { Release(); }

   private:
    friend class SlotLimiter;
    explicit Slot(SlotLimiter* owner) : owner_(owner) {}
    void Release();
    SlotLimiter* owner_ = nullptr;  // null when no counted slot is held
  };

  enum class Outcome {
    kTaken,      // the slot is held
    kTimedOut,   // no slot came free within the wait
    kCancelled,  // the context ended first
  };

  // Takes a slot, waiting up to `wait` for one; `slot` holds it when the
  // outcome is kTaken and is left empty otherwise.
  Outcome Take(const Context& ctx, std::chrono::milliseconds wait, Slot& slot);

  // How many slots are held now: for tests and metrics.
  std::size_t held() const;

 private:
  void Give();

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable freed_;
  std::size_t held_ = 0;
};

}  // namespace platform

#endif  // PLATFORM_SLOT_LIMITER_H_
