// What the kernel says about this process, read from /proc/self: CPU time,
// memory and descriptors, for an operator's dashboards. Thread-safe: each
// call reads afresh and keeps nothing.
#ifndef PLATFORM_PROCESS_STATS_H_
#define PLATFORM_PROCESS_STATS_H_

#include <cstdint>
#include <optional>

namespace platform {

struct ProcessStats {
  double cpuSeconds = 0;             // user and system time used so far
  std::uint64_t residentBytes = 0;   // resident set size
  std::uint64_t virtualBytes = 0;    // address space
  std::uint64_t openDescriptors = 0;
  std::uint64_t maxDescriptors = 0;  // the soft RLIMIT_NOFILE
  double startTimeSeconds = 0;       // since the Unix epoch
};

// nullopt when /proc cannot be read (no procfs mounted).
std::optional<ProcessStats> ReadProcessStats();

}  // namespace platform

#endif  // PLATFORM_PROCESS_STATS_H_
