// The option parser on any command line (arguments split at NUL bytes).
// Each outcome keeps its promises: success leaves no message, the operands
// are the tail of the arguments and every option holds its default or a
// text taken from the command line; help writes the usage alone; a bad
// command line writes a problem and then the usage.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "platform/options.h"

namespace {

constexpr std::size_t kMaxArgs = 64;

std::vector<std::string_view> SplitAtNul(std::string_view input) {
  std::vector<std::string_view> args;
  std::size_t start = 0;
  while (start <= input.size() && args.size() < kMaxArgs) {
    std::size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    args.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

// Whether `value` could have come from the command line: a whole argument
// or what follows the first '=' of one.
bool TakenFrom(std::string_view value, const std::vector<std::string_view>& args) {
  for (std::string_view arg : args) {
    if (arg == value) return true;
    std::size_t eq = arg.find('=');
    if (eq != std::string_view::npos && arg.substr(eq + 1) == value) return true;
  }
  return false;
}

bool IsOperand(std::string_view arg) { return arg.size() < 2 || arg[0] != '-'; }

void CheckSuccess(const platform::OptionSet& options, const std::vector<std::string_view>& args,
                  const std::string& err, const std::string& addr, const std::string& name) {
  fuzz::Require(err.empty(), "a successful parse wrote a message");
  const std::vector<std::string>& rest = options.rest();
  fuzz::Require(rest.size() <= args.size(), "more operands than arguments");
  const std::size_t first = args.size() - rest.size();
  for (std::size_t i = 0; i < rest.size(); ++i) {
    fuzz::Require(rest[i] == args[first + i], "the operands are not the tail of the arguments");
  }
  if (!rest.empty()) {
    fuzz::Require(IsOperand(rest[0]) || (first > 0 && args[first - 1] == "--"),
                  "parsing stopped at an argument that looks like an option");
  }
  fuzz::Require(addr == "0.0.0.0:8083" || TakenFrom(addr, args),
                "-addr holds a text that is neither its default nor from the command line");
  fuzz::Require(name.empty() || TakenFrom(name, args),
                "-name holds a text that is neither its default nor from the command line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::vector<std::string_view> args =
      SplitAtNul(std::string_view(reinterpret_cast<const char*>(data), size));

  platform::OptionSet options("noven");
  std::string addr;
  std::string name;
  options.String("addr", &addr, "0.0.0.0:8083", "地址");
  options.String("name", &name, "", "a name\nover two lines");
  const std::string usage = options.Usage();

  std::string err;
  platform::OptionSet::Outcome outcome = options.Parse(args, err);
  switch (outcome) {
    case platform::OptionSet::Outcome::kOk:
      CheckSuccess(options, args, err, addr, name);
      break;
    case platform::OptionSet::Outcome::kHelp:
      fuzz::Require(err == usage, "help wrote something other than the usage");
      break;
    case platform::OptionSet::Outcome::kBadUsage:
      fuzz::Require(err.size() > usage.size() + 1 && err.ends_with("\n" + usage),
                    "a bad command line did not write a problem followed by the usage");
      break;
  }

  std::string again_err;
  fuzz::Require(options.Parse(args, again_err) == outcome && again_err == err,
                "parsing the same arguments twice gave different outcomes");
  return 0;
}
