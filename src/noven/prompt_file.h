// Reading one prompt file as every ask reads it. A prompt file is read on
// the ask's own thread, outside the ask's deadline, so it must never wait
// on a writer: only regular files are prompt files.
#ifndef NOVEN_PROMPT_FILE_H_
#define NOVEN_PROMPT_FILE_H_

#include <string>

#include "platform/error.h"

namespace noven {

// The whole content of the file at `path`, links followed. Anything but a
// regular file (a FIFO, a device, a directory) fails at once: the file is
// opened without blocking and checked before a byte is read. The error
// names the operation, the path and the reason. Safe to call from any
// thread.
platform::Result<std::string> ReadPromptFile(const std::string& path);

}  // namespace noven

#endif  // NOVEN_PROMPT_FILE_H_
