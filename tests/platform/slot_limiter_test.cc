/*
 * Checks a limiter that hands out a bounded number of slots. Take fills a Slot passed by the
 * caller and answers with an Outcome: taken, timed out or cancelled. The Slot owns its place, so
 * destroying it gives the place back, and held() shows the count after each step. The waiting
 * cases run Take on a second thread and end the wait by a returned slot, a cancelled context or a
 * passed deadline.
 */
#include "platform/slot_limiter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace platform {
namespace {

using namespace std::chrono_literals;
using Outcome = SlotLimiter::Outcome;

// Long enough that a test which waits it out has failed: the cases below
// end by a slot coming free or the context ending, well before.
constexpr std::chrono::milliseconds kLongWait{60000};

TEST(SlotLimiterTest, WithoutACapEveryTakeSucceedsAtOnce) {
  // Zero means unlimited, not "no slots", so fifty slots can be held together and held() stays at
  // 0.
  SlotLimiter limiter(0);
  auto ctx = Context::Background();
  std::vector<SlotLimiter::Slot> slots(50);
  for (SlotLimiter::Slot& slot : slots) EXPECT_EQ(limiter.Take(*ctx, 0ms, slot), Outcome::kTaken);
  EXPECT_EQ(limiter.held(), 0u) << "no cap counts nothing";
}

TEST(SlotLimiterTest, HoldsAtMostItsCapacityAndGivesBackOnDestruction) {
  SlotLimiter limiter(2);
  auto ctx = Context::Background();
  SlotLimiter::Slot first, second, third;
  ASSERT_EQ(limiter.Take(*ctx, 0ms, first), Outcome::kTaken);
  ASSERT_EQ(limiter.Take(*ctx, 0ms, second), Outcome::kTaken);
  EXPECT_EQ(limiter.Take(*ctx, 0ms, third), Outcome::kTimedOut) << "a third slot was given";
  EXPECT_EQ(limiter.held(), 2u);
  {
    // Ownership passes to `moved`, which dies at the end of this block; the count therefore goes
    // from 2 to 1 although `first` still exists.
    SlotLimiter::Slot moved = std::move(first);
    EXPECT_EQ(limiter.held(), 2u) << "moving a slot must not give it back";
  }
  EXPECT_EQ(limiter.held(), 1u);
  // `third` was refused above and must still be usable for a later Take.
  EXPECT_EQ(limiter.Take(*ctx, 0ms, third), Outcome::kTaken);
}

TEST(SlotLimiterTest, AWaiterGetsTheSlotAnotherGivesBack) {
  SlotLimiter limiter(1);
  auto ctx = Context::Background();
  // On the heap, so that reset() can give the slot back at a chosen moment.
  auto holder = std::make_unique<SlotLimiter::Slot>();
  ASSERT_EQ(limiter.Take(*ctx, 0ms, *holder), Outcome::kTaken);

  auto waiter = std::async(std::launch::async, [&] {
    // Local to the task, so it is destroyed before the future becomes ready; held() can be checked
    // right after get().
    SlotLimiter::Slot slot;
    return limiter.Take(*ctx, kLongWait, slot);
  });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout) << "took a slot that was held";
  holder.reset();
  EXPECT_EQ(waiter.get(), Outcome::kTaken);
  EXPECT_EQ(limiter.held(), 0u) << "the waiter's slot was not given back";
}

TEST(SlotLimiterTest, AWaitWithoutAFreeSlotTimesOutAfterItsTime) {
  SlotLimiter limiter(1);
  auto ctx = Context::Background();
  SlotLimiter::Slot held, waiting;
  ASSERT_EQ(limiter.Take(*ctx, 0ms, held), Outcome::kTaken);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(limiter.Take(*ctx, 100ms, waiting), Outcome::kTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms) << "gave up before its time";
  EXPECT_EQ(limiter.held(), 1u);
}

TEST(SlotLimiterTest, AWaiterWhoseContextEndsStopsWaiting) {
  struct Case {
    const char* name;
    bool cancel;  // else the context's deadline ends it
  };
  for (const Case& c : {Case{"cancelled", true}, Case{"past its deadline", false}}) {
    SCOPED_TRACE(c.name);
    SlotLimiter limiter(1);
    SlotLimiter::Slot held;
    ASSERT_EQ(limiter.Take(*Context::Background(), 0ms, held), Outcome::kTaken);
    // Both ways end the context long before kLongWait, so the answer must be kCancelled and not
    // kTimedOut.
    auto ctx = c.cancel ? Context::WithCancel(Context::Background())
                        : Context::WithTimeout(Context::Background(), 100ms);
    // The future is declared after the limiter and the context it uses. Its destructor waits for
    // the task, so neither can go away under a running Take.
    auto waiter = std::async(std::launch::async, [&] {
      SlotLimiter::Slot slot;
      return limiter.Take(*ctx, kLongWait, slot);
    });
    if (c.cancel) {
      // Gives the task time to start waiting, so the cancel meets a blocked Take.
      std::this_thread::sleep_for(50ms);
      ctx->Cancel();
    }
    // Against the minute it would otherwise wait.
    ASSERT_EQ(waiter.wait_for(10s), std::future_status::ready) << "still waiting";
    EXPECT_EQ(waiter.get(), Outcome::kCancelled);
    EXPECT_EQ(limiter.held(), 1u) << "a waiter who left took a slot";
  }
}

}  // namespace
}  // namespace platform
