#include "platform/http/descriptor_reserve.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include <dirent.h>
#include <poll.h>
#include <sys/resource.h>

namespace platform::http {

namespace {

// The soft limit, capped where it no longer matters (and where a poll over
// descriptor numbers would fail).
std::size_t OpenFilesLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  constexpr rlim_t kCap = 1 << 30;
  return static_cast<std::size_t>(std::min(limit.rlim_cur, kCap));
}

// Whether every descriptor number in [first, first + count) is free.
bool AllFree(std::size_t first, std::size_t count) {
  thread_local std::vector<pollfd> probe;
  probe.resize(count);
  for (std::size_t i = 0; i < count; ++i) probe[i] = {static_cast<int>(first + i), 0, 0};
  if (::poll(probe.data(), count, 0) < 0) return false;
  return std::all_of(probe.begin(), probe.end(),
                     [](const pollfd& p) { return (p.revents & POLLNVAL) != 0; });
}

// Open descriptors of the process; the directory's own one is not counted.
// SIZE_MAX when they cannot be counted (no descriptor left to list them).
std::size_t CountOpen() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return SIZE_MAX;
  std::size_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count > 0 ? count - 1 : 0;
}

}  // namespace

bool DescriptorReserve::HasRoom() {
  if (reserve_ == 0) return true;
  const std::size_t limit = OpenFilesLimit();
  const std::size_t reserve = std::min(reserve_, limit / 8);
  if (credit_ > 0 && credit_limit_ == limit) {
    --credit_;
    return true;
  }
  credit_ = 0;
  // Twice the window, so that a free one leaves spare descriptors beyond
  // the reserve, and grants credit for half of them as a count would: one
  // poll then serves many connections instead of one.
  const std::size_t window = 2 * (reserve + 1);
  if (limit > window && AllFree(limit - window, window)) {
    credit_ = (window - reserve - 1) / 2;
    credit_limit_ = limit;
    return true;
  }
  if (limit > reserve + 1 && AllFree(limit - reserve - 1, reserve + 1)) return true;
  const std::size_t open = CountOpen();
  if (open == SIZE_MAX || open + reserve + 1 > limit) return false;
  credit_ = (limit - open - reserve - 1) / 2;
  credit_limit_ = limit;
  return true;
}

}  // namespace platform::http
