#include "noven/prompt.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/path.h"

namespace noven {

namespace {

using platform::Fail;
using platform::Result;

// Reads a whole file; the error names the operation, the path and the
// reason. It reads straight into the string, sized from fstat, rather than
// through a buffer on the stack: thousands of asks wait at once, each on a
// small stack of its own, and a 16 KiB buffer there was a fifth of an
// ask's memory.
Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + path + ": " + std::strerror(errno));
  struct stat st {};
  std::string content;
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    content.reserve(static_cast<std::size_t>(st.st_size));
  }
  std::size_t used = 0;
  for (;;) {
    // One byte of room beyond the expected size shows the end (or growth).
    if (content.size() < used + 1) content.resize(std::max(used + 1, content.capacity()));
    ssize_t n = ::read(fd, content.data() + used, content.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail("read " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    if (used == content.size()) content.resize(content.size() * 2);
  }
  ::close(fd);
  content.resize(used);
  return content;
}

}  // namespace

Result<std::string> PromptFiles::SystemPrompt(std::string_view skill) const {
  return BuildSystemPrompt(dir_, skill);
}

Result<std::string> BuildSystemPrompt(std::string_view promptsDir, std::string_view skillname) {
  const std::string dir(promptsDir);
  Result<std::string> base = platform::path::Abs(platform::path::Join({dir, "skills"}));
  if (!base) return Fail("The basepath isn't right.detail: " + base.error().message());

  std::string skill_file = std::string(skillname) + ".md";
  Result<std::string> target =
      platform::path::Abs(platform::path::Join({dir, "skills", skill_file}));
  if (!target) return Fail("The targetpath isn't find,detail: " + target.error().message());

  // The skill name comes from the request: a name that climbs out of the
  // skills directory must not choose which file is read. The separator is
  // part of the prefix so that a sibling such as "skills2" does not pass.
  const std::string prefix = *base + "/";
  if (!target->starts_with(prefix)) return Fail("dangerous path detected: " + *target);

  const std::string system_path = platform::path::Join({dir, "system.md"});
  const std::string memory_path = platform::path::Join({dir, "memory.md"});
  const std::string skill_path = platform::path::Clean(*target);

  Result<std::string> system = ReadWholeFile(system_path);
  if (!system) return std::unexpected(system.error());
  Result<std::string> skill = ReadWholeFile(skill_path);
  if (!skill) return std::unexpected(skill.error());
  Result<std::string> memory = ReadWholeFile(memory_path);
  if (!memory) return std::unexpected(memory.error());

  std::string prompt;
  prompt.reserve(system->size() + skill->size() + memory->size() + 2);
  prompt.append(*system).append("\n").append(*skill).append("\n").append(*memory);
  return prompt;
}

}  // namespace noven
