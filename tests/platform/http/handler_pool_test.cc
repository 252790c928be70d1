// The handler pool: a thread per running job, parked threads reused,
// and every ended thread joined by Stop.
#include "platform/http/handler_pool.h"

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

namespace noven_test {
namespace {

using namespace std::chrono_literals;
using platform::http::HandlerPool;
using Clock = std::chrono::steady_clock;

HandlerPool::Limits Parking(std::size_t max_parked) {
  return {0, max_parked, std::chrono::milliseconds(30s)};
}

// Counts threads, not jobs: the destructor of a thread_local runs once, as its thread exits and
// before a join of it returns. The shared_ptr keeps the counter alive until then.
struct EndMarker {
  std::shared_ptr<std::atomic<int>> ends;
  ~EndMarker() {
    if (ends) ++*ends;
  }
};
thread_local EndMarker end_marker;

TEST(HandlerPoolTest, EveryRunningJobHasAThreadOfItsOwn) {
  // Six jobs against two parking places: the parking limit must not hold back running jobs.
  constexpr int kJobs = 6;
  HandlerPool threads(Parking(2));
  auto started = std::make_shared<std::atomic<int>>(0);
  auto all_met = std::make_shared<std::atomic<int>>(0);
  for (int i = 0; i < kJobs; ++i) {
    ASSERT_TRUE(threads.Run([started, all_met] {
      ++*started;
      // Only jobs running side by side can all see each other start.
      for (int wait = 0; wait < 2000 && started->load() < kJobs; ++wait) {
        std::this_thread::sleep_for(5ms);
      }
      if (started->load() == kJobs) ++*all_met;
    }));
  }
  ASSERT_TRUE(threads.WaitIdle(Clock::now() + 30s));
  EXPECT_EQ(all_met->load(), kJobs) << "a job waited for another to end before it started";
  EXPECT_EQ(threads.busy(), 0u);
}

TEST(HandlerPoolTest, ParkedThreadTakesTheNextJob) {
  HandlerPool threads(Parking(1));
  auto first = std::make_shared<std::thread::id>();
  auto second = std::make_shared<std::thread::id>();
  ASSERT_TRUE(threads.Run([first] { *first = std::this_thread::get_id(); }));
  // Without this wait the first thread could still be busy, and the second job would rightly get
  // another.
  ASSERT_TRUE(threads.WaitIdle(Clock::now() + 10s));
  ASSERT_TRUE(threads.Run([second] { *second = std::this_thread::get_id(); }));
  ASSERT_TRUE(threads.WaitIdle(Clock::now() + 10s));
  EXPECT_EQ(*first, *second) << "the parked thread was not reused";
}

TEST(HandlerPoolTest, StopJoinsEveryEndedThread) {
  struct Case {
    const char* name;
    std::size_t max_parked;
  };
  // With 0 the threads end by themselves; with 8, more than the four jobs, they can all be parked
  // when Stop has to end them.
  for (const Case& c : {Case{"threads end with their jobs", 0}, Case{"threads park", 8}}) {
    SCOPED_TRACE(c.name);
    HandlerPool threads(Parking(c.max_parked));
    auto ends = std::make_shared<std::atomic<int>>(0);
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(threads.Run([ends] {
        end_marker.ends = ends;
        // Keeps the jobs overlapping so that each has its own thread; one thread running two would
        // count once and leave 3.
        std::this_thread::sleep_for(20ms);
      }));
    }
    ASSERT_TRUE(threads.WaitIdle(Clock::now() + 10s));
    threads.Stop();
    EXPECT_EQ(ends->load(), 4) << "Stop returned before every thread had ended";
    EXPECT_FALSE(threads.Run([] {})) << "a job ran after Stop";
  }
}

}  // namespace
}  // namespace noven_test
