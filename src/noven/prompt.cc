#include "noven/prompt.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/path.h"

namespace noven {

namespace {

using platform::Fail;
using platform::Result;

// Reads a whole file; the error names the operation, the path and the reason.
Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail("open " + path + ": " + std::strerror(errno));
  std::string content;
  char buffer[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Fail("read " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    content.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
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
