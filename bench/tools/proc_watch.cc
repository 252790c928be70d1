/*
 * Reads one process's figures from /proc and folds successive readings into maxima. Sample calls
 * ReadProc, which combines the status fields with a descriptor count; a reading that fails leaves
 * the earlier figures untouched.
 */
#include "bench/tools/proc_watch.h"

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace bench {

namespace {

// Reads "Name:   1234 kB" style fields of /proc/<pid>/status.
bool ReadStatus(pid_t pid, ProcSample& out) {
  const std::string path = "/proc/" + std::to_string(pid) + "/status";
  FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) return false;
  char line[256];
  while (std::fgets(line, sizeof line, file) != nullptr) {
    long value = 0;
    // Each pattern matches only the line starting with its own label; a field absent from the file
    // keeps its 0.
    if (std::sscanf(line, "VmRSS: %ld", &value) == 1) out.rss_kib = value;
    if (std::sscanf(line, "VmHWM: %ld", &value) == 1) out.hwm_kib = value;
    if (std::sscanf(line, "Threads: %ld", &value) == 1) out.threads = value;
  }
  std::fclose(file);
  return true;
}

long CountDescriptors(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/fd";
  DIR* dir = ::opendir(path.c_str());
  // An unreadable fd directory counts as 0 and does not fail the reading.
  if (dir == nullptr) return 0;
  long count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count;
}

}  // namespace

std::optional<ProcSample> ReadProc(pid_t pid) {
  ProcSample sample;
  if (!ReadStatus(pid, sample)) return std::nullopt;
  sample.fds = CountDescriptors(pid);
  return sample;
}

ProcWatch::ProcWatch(pid_t pid) : pid_(pid) {}

void ProcWatch::Sample() {
  if (!active()) return;
  std::optional<ProcSample> now = ReadProc(pid_);
  if (!now) return;
  if (!sampled_) {
    // The first reading seeds both, so later ones move only peak_.
    first_ = *now;
    peak_ = *now;
    sampled_ = true;
    return;
  }
  // Fields peak independently: readings of 100 KiB with 4 threads, then 80 KiB with 6, give 100
  // and 6.
  peak_.rss_kib = std::max(peak_.rss_kib, now->rss_kib);
  peak_.hwm_kib = std::max(peak_.hwm_kib, now->hwm_kib);
  peak_.threads = std::max(peak_.threads, now->threads);
  peak_.fds = std::max(peak_.fds, now->fds);
}

}  // namespace bench
