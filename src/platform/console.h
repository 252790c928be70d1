// Unbuffered writes to standard output: messages appear at once, in the
// order written, even when the process is ended by a signal right after.
#ifndef PLATFORM_CONSOLE_H_
#define PLATFORM_CONSOLE_H_

#include <string_view>

namespace platform {

// Writes `text` to standard output as it is (no line feed is added).
void WriteStdout(std::string_view text);

}  // namespace platform

#endif  // PLATFORM_CONSOLE_H_
