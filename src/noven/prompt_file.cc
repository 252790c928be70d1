#include "noven/prompt_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/may_block.h"

namespace noven {

namespace {

using platform::Fail;
using platform::Result;

// Reads what is left of an open regular file of about `expected` bytes. It
// reads straight into the string rather than through a buffer on the
// stack: thousands of asks wait at once, each on a small stack of its own,
// and a 16 KiB buffer there was a fifth of an ask's memory.
Result<std::string> ReadOpenFile(int fd, const std::string& path, off_t expected) {
  std::string content;
  if (expected > 0) content.reserve(static_cast<std::size_t>(expected));
  std::size_t used = 0;
  for (;;) {
    // One byte of room beyond the expected size shows the end (or growth).
    if (content.size() < used + 1) content.resize(std::max(used + 1, content.capacity()));
    ssize_t n = ::read(fd, content.data() + used, content.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      return Fail("read " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used == content.size()) content.resize(content.size() * 2);
  }
  content.resize(used);
  return content;
}

}  // namespace

Result<std::string> ReadPromptFile(const std::string& path) {
  platform::ExpectMayBlock("a prompt file read");
  // Without O_NONBLOCK, opening a FIFO waits for a writer, and no deadline
  // of the ask can end that wait. The flag changes nothing for a regular
  // file, the only kind read past the check below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    return Fail("open " + path + ": " + std::strerror(err));
  }
  struct stat st {};
  Result<std::string> content = Fail("");
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    content = Fail("stat " + path + ": " + std::strerror(err));
  } else if (!S_ISREG(st.st_mode)) {
    content = Fail("read " + path + ": not a regular file");
  } else {
    content = ReadOpenFile(fd, path, st.st_size);
  }
  ::close(fd);
  return content;
}

}  // namespace noven
