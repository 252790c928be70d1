// What a running process holds, read from /proc: threads, open descriptors
// and resident memory. End-to-end tests use these to show that a fault left
// nothing behind in the service.
#ifndef TESTS_SUPPORT_PROCESS_STATS_H_
#define TESTS_SUPPORT_PROCESS_STATS_H_

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

namespace noven_test {

std::size_t ThreadCount(pid_t pid);
std::size_t OpenFdCount(pid_t pid);

// The peak resident set (VmHWM) in KiB, and a reset of that peak to the
// current resident set, so a test can measure the peak of one step.
std::size_t PeakRssKiB(pid_t pid);
bool ResetPeakRss(pid_t pid);

// Raises this process's soft and hard RLIMIT_NOFILE to at least `wanted`
// (as far as the system allows). False when it stays below.
bool RaiseOwnOpenFilesLimit(std::uint64_t wanted);

// Polls `done` until it holds or `timeout` passes; its last answer.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout);

}  // namespace noven_test

#endif  // TESTS_SUPPORT_PROCESS_STATS_H_
