#include "noven/bounded_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace noven {
namespace {

using std::chrono::milliseconds;

// A check that blocks until released, counting its runs.
struct Gate {
  std::mutex mu;
  std::condition_variable opened;
  bool open = false;
  std::atomic<int> runs{0};

  platform::Status Pass() {
    ++runs;
    std::unique_lock lock(mu);
    opened.wait(lock, [this] { return open; });
    return platform::Ok();
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    opened.notify_all();
  }
};

TEST(BoundedCheckTest, GivesTheOutcomeOfEachRunAfresh) {
  int calls = 0;
  BoundedCheck check([&] { return ++calls == 1 ? platform::Fail("down") : platform::Ok(); },
                     milliseconds(5000));
  std::optional<platform::Status> first = check.Run();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(*first);
  EXPECT_EQ(first->error().message(), "down");
  std::optional<platform::Status> second = check.Run();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(*second) << "a check that came back must be seen";
  EXPECT_EQ(calls, 2);
}

// A hung check costs each caller the deadline, and the process one
// thread however many callers there are; once it ends, checks resume.
TEST(BoundedCheckTest, AHungCheckGivesNothingAndRunsOnce) {
  auto gate = std::make_shared<Gate>();
  BoundedCheck check([gate] { return gate->Pass(); }, milliseconds(50));
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&] {
      if (check.Run().has_value()) ++answered;
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(check.Run(), std::nullopt);
  EXPECT_EQ(answered.load(), 0) << "a caller got an outcome from a hung check";
  EXPECT_EQ(gate->runs.load(), 1) << "each caller started a run of its own";

  gate->Open();
  // The hung run ends; then a fresh one answers.
  std::optional<platform::Status> later;
  for (int i = 0; i < 100 && !(later = check.Run()); ++i) {
  }
  ASSERT_TRUE(later.has_value()) << "the check never came back";
  EXPECT_TRUE(*later);
}

TEST(BoundedCheckTest, DestructionWaitsForARunStillGoing) {
  auto gate = std::make_shared<Gate>();
  auto check = std::make_unique<BoundedCheck>([gate] { return gate->Pass(); }, milliseconds(10));
  EXPECT_EQ(check->Run(), std::nullopt);
  std::thread opener([gate] {
    std::this_thread::sleep_for(milliseconds(50));
    gate->Open();
  });
  check.reset();  // returns once the run has ended: the gate is no longer used
  EXPECT_TRUE(gate->open);
  opener.join();
}

}  // namespace
}  // namespace noven
