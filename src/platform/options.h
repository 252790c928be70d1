// A command-line option parser with the conventions of Go's flag package:
// "-name value", "-name=value", one or two leading dashes; parsing stops at
// the first argument that is not an option ("-" alone included) and after a
// lone "--"; "-h" and "-help" ask for the usage. A boolean option takes no
// separate value: "-name" sets it, "-name=false" clears it.
#ifndef PLATFORM_OPTIONS_H_
#define PLATFORM_OPTIONS_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

class OptionSet {
 public:
  explicit OptionSet(std::string program) : program_(std::move(program)) {}

  // Registers a text option; `*target` receives the default now and the
  // parsed value later. `target` must outlive Parse.
  void String(std::string name, std::string* target, std::string default_value, std::string help);

  enum class Outcome {
    kOk,        // options parsed; rest() holds what follows them
    kHelp,      // -h or -help: usage written; exit 0
    kBadUsage,  // problem and usage written; exit 2
  };

  // Parses `args` (without the program name). Writes the problem, if any,
  // and the usage to `err` (standard error in the program).
  Outcome Parse(std::span<const std::string_view> args, std::string& err);

  // The usage summary: each option with its type, help text and default.
  std::string Usage() const;

  // Registers a boolean option, false unless given. `target` must outlive
  // Parse.
  void Bool(std::string name, bool* target, std::string help);

  // Arguments left after the options.
  const std::vector<std::string>& rest() const { return rest_; }

  // Whether the last Parse met option `name` on the command line, so that a
  // caller can tell a value given from the default.
  bool Given(std::string_view name) const;

 private:
  struct Option {
    std::string name;
    std::string* target;  // null for a boolean option
    std::string default_value;
    std::string help;
    bool* flag = nullptr;  // set for a boolean option
  };
  const Option* Find(std::string_view name) const;

  std::string program_;
  std::vector<Option> options_;
  std::vector<std::string> rest_;
  std::vector<std::string> given_;
};

// Exit statuses for the outcomes: 0 for help, 2 for bad usage.
int ExitStatusFor(OptionSet::Outcome outcome);

}  // namespace platform

#endif  // PLATFORM_OPTIONS_H_
