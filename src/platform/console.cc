#include "platform/console.h"

#include <unistd.h>

#include <cerrno>

namespace platform {

void WriteStdout(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDOUT_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nobody is listening; the message is lost, not the request
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace platform
