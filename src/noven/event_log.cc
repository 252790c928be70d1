#include "noven/event_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>

namespace noven {

namespace {

// A descriptor held in reserve for the log. The log is opened anew for every
// line, so that renaming it is always safe; but a process out of descriptors
// would then lose the very line that says a save failed for want of one. So
// one descriptor (of /dev/null) is kept aside: when opening the log finds
// none free, the spare is closed, the log opened in its place, and the
// spare taken back after the line is written. The mutex keeps two threads
// from spending the one spare at once.
class SpareDescriptor {
 public:
  SpareDescriptor() { Take(); }

  // Opens `path` with `flags`, spending the spare when the process has no
  // descriptor left; the caller closes the result.
  int Open(const char* path, int flags, mode_t mode) {
    int fd = ::open(path, flags, mode);
    if (fd >= 0 || (errno != EMFILE && errno != ENFILE)) return fd;
    std::lock_guard lock(mu_);
    if (spare_ < 0) return fd;
    ::close(spare_);
    spare_ = -1;
    fd = ::open(path, flags, mode);
    const int error = errno;
    if (fd < 0) Take();  // nothing came of it: keep the spare
    errno = error;
    return fd;
  }

  // After a line written with a spent spare: take it back.
  void Restore() {
    std::lock_guard lock(mu_);
    if (spare_ < 0) Take();
  }

 private:
  void Take() { spare_ = ::open("/dev/null", O_RDONLY | O_CLOEXEC); }

  std::mutex mu_;
  int spare_ = -1;
};

SpareDescriptor& Spare() {
  static SpareDescriptor spare;
  return spare;
}

}  // namespace

void ReserveEventLogDescriptor() { (void)Spare(); }

platform::Status AppendEventLog(const std::string& logPath, std::string_view event,
                                std::span<const platform::kv::Value> attrs) {
  const int fd = Spare().Open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int error = errno;
    return platform::Fail("open " + logPath + ": " + std::generic_category().message(error));
  }
  std::string line = "time=";
  line += platform::kv::FormatLocalTimestamp(std::chrono::system_clock::now());
  line += " level=INFO msg=";
  platform::kv::AppendText(line, event);
  platform::kv::AppendAttrs(line, attrs);
  line += '\n';
  // One write per line keeps concurrent appends from interleaving; a lost
  // or short line is accepted rather than reported.
  [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
  Spare().Restore();
  return platform::Ok();
}

}  // namespace noven
