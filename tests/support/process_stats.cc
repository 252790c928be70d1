/*
 * Reads and adjusts process resources through /proc and rlimits, and polls for conditions that
 * take time to come true. The counts come from listing a process's task and fd directories, one
 * entry per thread or descriptor.
 */
#include "support/process_stats.h"

#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

namespace noven_test {
namespace {

namespace fs = std::filesystem;

// The error_code overloads keep a vanished process from throwing: a directory that cannot be
// opened counts as 0, and an error midway ends the count there.
std::size_t CountEntries(const std::string& dir) {
  std::error_code ec;
  std::size_t count = 0;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) ++count;
  return count;
}

std::string Proc(pid_t pid, const char* what) {
  return "/proc/" + std::to_string(pid) + "/" + what;
}

}  // namespace

std::size_t ThreadCount(pid_t pid) { return CountEntries(Proc(pid, "task")); }

std::size_t OpenFdCount(pid_t pid) { return CountEntries(Proc(pid, "fd")); }

std::size_t PeakRssKiB(pid_t pid) {
  std::ifstream status(Proc(pid, "status"));
  std::string line;
  while (std::getline(status, line)) {
    // Skips the six characters of "VmHWM:"; stoul then passes over the blanks and stops before the
    // unit.
    if (line.starts_with("VmHWM:")) return std::stoul(line.substr(6));
  }
  return 0;
}

bool ResetPeakRss(pid_t pid) {
  std::ofstream clear(Proc(pid, "clear_refs"));
  clear << "5";
  // Pushes the buffered write to the kernel now, so a refusal shows in the stream state tested
  // next.
  clear.flush();
  return static_cast<bool>(clear);
}

bool RaiseOwnOpenFilesLimit(std::uint64_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
  if (limit.rlim_cur >= wanted) return true;
  // Keeps a hard limit that is already higher, since an unprivileged process could not raise it
  // again.
  rlimit raised{wanted, std::max<rlim_t>(limit.rlim_max, wanted)};
  if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return true;
  // Falls back to the existing hard limit. With soft 1024, hard 4096 and wanted 10000, a refused
  // first call leaves 4096 for both and returns false.
  raised = {limit.rlim_max, limit.rlim_max};
  return ::setrlimit(RLIMIT_NOFILE, &raised) == 0 && limit.rlim_max >= wanted;
}

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One more check after the deadline catches a condition that came true during the last sleep,
  // and makes a zero timeout still ask once.
  return done();
}

}  // namespace noven_test
