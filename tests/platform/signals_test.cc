// Termination signals: the first runs the callback, the second ends the
// process at once. Each case runs in a forked child, since the signals are
// meant for a whole process.
#include "platform/signals.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace noven_test {
namespace {

using namespace std::chrono_literals;

constexpr int kSecondSignalStatus = 7;
constexpr int kChildOk = 0;
constexpr int kChildFailed = 99;

// Runs `body` in a child that blocks the signals first, as main does, and
// returns its exit status, or -1 when it did not exit normally.
template <class Body>
int RunInChild(Body body) {
  pid_t child = ::fork();
  if (child == 0) {
    if (!platform::BlockTerminationSignals()) ::_exit(kChildFailed);
    ::_exit(body());
  }
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool WaitFor(const std::atomic<int>& value, int want) {
  for (int i = 0; i < 1000 && value.load() != want; ++i) std::this_thread::sleep_for(5ms);
  return value.load() == want;
}

TEST(SignalsTest, FirstSignalRunsTheCallbackSecondEndsAtOnce) {
  for (int first : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(first);
    int status = RunInChild([first] {
      std::atomic<int> seen{0};
      auto watch = platform::TerminationWatch::Start(
          [&seen](int signal) {
            seen = signal;
            // A callback still busy must not keep the second signal waiting.
            std::this_thread::sleep_for(30s);
          },
          kSecondSignalStatus);
      if (!watch) return kChildFailed;
      ::kill(::getpid(), first);
      if (!WaitFor(seen, first)) return kChildFailed;
      ::kill(::getpid(), SIGTERM);
      std::this_thread::sleep_for(20s);
      return kChildFailed;  // the second signal should have ended the process
    });
    EXPECT_EQ(status, kSecondSignalStatus);
  }
}

TEST(SignalsTest, CallbackReturningLeavesTheProcessToItsOwner) {
  int status = RunInChild([] {
    std::atomic<int> calls{0};
    {
      auto watch = platform::TerminationWatch::Start([&calls](int) { ++calls; }, kChildFailed);
      if (!watch) return kChildFailed;
      ::kill(::getpid(), SIGINT);
      if (!WaitFor(calls, 1)) return kChildFailed;
      // The watch is destroyed here, waiting for no further signal.
    }
    return calls.load() == 1 ? kChildOk : kChildFailed;
  });
  EXPECT_EQ(status, kChildOk);
}

TEST(SignalsTest, WatchWithoutASignalStopsWhenDestroyed) {
  int status = RunInChild([] {
    auto watch =
        platform::TerminationWatch::Start([](int) { ::_exit(kChildFailed); }, kChildFailed);
    return watch ? kChildOk : kChildFailed;
  });
  EXPECT_EQ(status, kChildOk);
}

}  // namespace
}  // namespace noven_test
