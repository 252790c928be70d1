#include "platform/fs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace platform::fs {

namespace {

bool IsDirectory(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string Describe(const std::string& path, int err) {
  std::string reason = std::strerror(err);
  // Lower-case the first letter: the reason continues a sentence.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z') reason[0] += 'a' - 'A';
  return "mkdir " + path + ": " + reason;
}

}  // namespace

Status MakeDirs(const std::string& path, mode_t mode) {
  if (IsDirectory(path)) return Ok();
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return Fail(Describe(path, ENOTDIR));

  // Parents first, so that each level gets the same mode.
  std::string::size_type end = path.find_last_not_of('/');
  std::string::size_type slash =
      end == std::string::npos ? std::string::npos : path.rfind('/', end);
  if (slash != std::string::npos && slash > 0) {
    Status parent = MakeDirs(path.substr(0, slash), mode);
    if (!parent) return parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it in the meantime.
    if (err == EEXIST && IsDirectory(path)) return Ok();
    return Fail(Describe(path, err));
  }
  return Ok();
}

std::optional<mode_t> PermissionBits(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mode & 07777;
}

}  // namespace platform::fs
