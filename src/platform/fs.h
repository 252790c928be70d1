// File-system services that the standard library does not give with the
// exact permission bits we want.
#ifndef PLATFORM_FS_H_
#define PLATFORM_FS_H_

#include <sys/types.h>

#include <optional>
#include <string>

#include "platform/error.h"

namespace platform::fs {

// Creates `path` and any missing parents with `mode` (before the umask).
// An existing directory is no error; an existing non-directory is. The
// error text names the operation, the path and the reason, for example
// "mkdir data: not a directory".
Status MakeDirs(const std::string& path, mode_t mode);

// The permission bits (mode & 07777) of what `path` names, or nullopt when
// it cannot be stat'ed (most often: it does not exist).
std::optional<mode_t> PermissionBits(const std::string& path);

}  // namespace platform::fs

#endif  // PLATFORM_FS_H_
