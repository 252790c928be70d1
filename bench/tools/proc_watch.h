// Samples another process's memory, threads and descriptors from /proc,
// keeping the peaks seen.
#ifndef BENCH_TOOLS_PROC_WATCH_H_
#define BENCH_TOOLS_PROC_WATCH_H_

#include <sys/types.h>

#include <optional>

namespace bench {

struct ProcSample {
  long rss_kib = 0;  // VmRSS
  long hwm_kib = 0;  // VmHWM: the kernel's own peak of VmRSS
  long threads = 0;
  long fds = 0;
};

// One reading; nothing when the process is gone.
std::optional<ProcSample> ReadProc(pid_t pid);

class ProcWatch {
 public:
  explicit ProcWatch(pid_t pid);

  // Takes a reading and folds it into the peaks.
  void Sample();

  bool active() const { return pid_ > 0; }
  const ProcSample& first() const { return first_; }
  const ProcSample& peak() const { return peak_; }

 private:
  pid_t pid_;
  bool sampled_ = false;
  ProcSample first_;
  ProcSample peak_;
};

}  // namespace bench

#endif  // BENCH_TOOLS_PROC_WATCH_H_
