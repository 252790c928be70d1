#include "platform/process_stats.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>

namespace platform {

namespace {

// Fields 14, 15 (utime, stime), 22 (starttime) and 23 (vsize) of
// /proc/self/stat, counted from 1. The command name, field 2, may hold
// spaces and parentheses, so the fields are counted from its last ')'.
struct StatFields {
  unsigned long long utime = 0, stime = 0, starttime = 0, vsize = 0;
};

std::optional<StatFields> ReadStat() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::string field;
  StatFields out;
  for (int index = 3; rest >> field; ++index) {
    if (index == 14) out.utime = std::stoull(field);
    if (index == 15) out.stime = std::stoull(field);
    if (index == 22) out.starttime = std::stoull(field);
    if (index == 23) {
      out.vsize = std::stoull(field);
      return out;
    }
  }
  return std::nullopt;
}

std::uint64_t ResidentPages() {
  std::ifstream in("/proc/self/statm");
  std::uint64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident;
}

// The boot time, for turning starttime (ticks since boot) into a date.
double BootTimeSeconds() {
  std::ifstream in("/proc/stat");
  std::string key;
  double value = 0;
  while (in >> key) {
    if (key == "btime") {
      in >> value;
      return value;
    }
    in.ignore(1 << 20, '\n');
  }
  return 0;
}

std::uint64_t CountOpenDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return 0;
  std::uint64_t count = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  ::closedir(dir);
  return count > 0 ? count - 1 : 0;  // the directory's own descriptor
}

}  // namespace

std::optional<ProcessStats> ReadProcessStats() {
  std::optional<StatFields> stat;
  try {
    stat = ReadStat();
  } catch (...) {  // a field that is no number: a kernel we do not know
    return std::nullopt;
  }
  if (!stat) return std::nullopt;
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  ProcessStats out;
  out.cpuSeconds = static_cast<double>(stat->utime + stat->stime) / ticks;
  out.virtualBytes = stat->vsize;
  out.residentBytes = ResidentPages() * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  out.startTimeSeconds = BootTimeSeconds() + static_cast<double>(stat->starttime) / ticks;
  out.openDescriptors = CountOpenDescriptors();
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) out.maxDescriptors = limit.rlim_cur;
  return out;
}

}  // namespace platform
