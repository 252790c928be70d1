#include "noven/event_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

namespace noven {

platform::Status AppendEventLog(const std::string& logPath, std::string_view event,
                                std::span<const platform::kv::Value> attrs) {
  const int fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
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
  return platform::Ok();
}

}  // namespace noven
