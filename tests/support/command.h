// Runs a shell command for a test and collects what it prints. Not for
// commands that wait for input: standard input is inherited.
#ifndef TESTS_SUPPORT_COMMAND_H_
#define TESTS_SUPPORT_COMMAND_H_

#include <string>
#include <string_view>

namespace noven_test {

// Runs `command` with sh, standard error joined to standard output, which
// is appended to `output`. Returns the exit status, or -1 when it did not
// exit normally.
int RunCommand(const std::string& command, std::string& output);

// `text` quoted for sh: one word whatever it holds.
std::string ShellQuote(std::string_view text);

}  // namespace noven_test

#endif  // TESTS_SUPPORT_COMMAND_H_
