#include "platform/options.h"

#include <algorithm>
#include <optional>

#include "platform/kv_line.h"

namespace platform {
namespace {

// Help texts of several lines stay indented under their option.
std::string IndentHelp(std::string_view help) {
  std::string out;
  for (char c : help) {
    out += c;
    if (c == '\n') out += "    \t";
  }
  return out;
}

// The spellings Go's strconv.ParseBool accepts.
std::optional<bool> ParseBool(std::string_view text) {
  for (std::string_view yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (text == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (text == no) return false;
  }
  return std::nullopt;
}

}  // namespace

void OptionSet::Bool(std::string name, bool* target, std::string help) {
  *target = false;
  options_.push_back({std::move(name), nullptr, "", std::move(help), target});
}

void OptionSet::String(std::string name, std::string* target, std::string default_value,
                       std::string help) {
  *target = default_value;
  options_.push_back({std::move(name), target, std::move(default_value), std::move(help)});
}

bool OptionSet::Given(std::string_view name) const {
  return std::find(given_.begin(), given_.end(), name) != given_.end();
}

const OptionSet::Option* OptionSet::Find(std::string_view name) const {
  for (const Option& option : options_) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

std::string OptionSet::Usage() const {
  std::vector<const Option*> sorted;
  for (const Option& option : options_) sorted.push_back(&option);
  std::sort(sorted.begin(), sorted.end(),
            [](const Option* a, const Option* b) { return a->name < b->name; });

  std::string out = "Usage of " + program_ + ":\n";
  for (const Option* option : sorted) {
    // A boolean's false default goes unsaid, as does its type.
    out += "  -" + option->name + (option->flag != nullptr ? "" : " string") + "\n    \t" +
           IndentHelp(option->help);
    if (!option->default_value.empty()) {
      out += " (default ";
      kv::AppendQuoted(out, option->default_value);
      out += ")";
    }
    out += '\n';
  }
  return out;
}

OptionSet::Outcome OptionSet::Parse(std::span<const std::string_view> args, std::string& err) {
  rest_.clear();
  given_.clear();
  auto fail = [&](std::string problem) {
    err += problem + "\n" + Usage();
    return Outcome::kBadUsage;
  };

  std::size_t i = 0;
  while (i < args.size()) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // the first operand
    std::size_t dashes = arg[1] == '-' ? 2 : 1;
    if (arg.size() == dashes) {  // "--" ends the options and is dropped
      ++i;
      break;
    }
    std::string_view name = arg.substr(dashes);
    if (name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + std::string(arg));
    ++i;

    std::optional<std::string_view> value;
    if (std::size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const Option* option = Find(name);
    if (option == nullptr) {
      if (name == "h" || name == "help") {
        err += Usage();
        return Outcome::kHelp;
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (option->flag != nullptr) {
      std::optional<bool> on = value ? ParseBool(*value) : true;
      if (!on) {
        return fail("invalid boolean value \"" + std::string(*value) + "\" for -" +
                    std::string(name) + ": parse error");
      }
      *option->flag = *on;
      given_.push_back(option->name);
      continue;
    }
    if (!value) {
      if (i == args.size()) return fail("flag needs an argument: -" + std::string(name));
      value = args[i++];
    }
    *option->target = std::string(*value);
    given_.push_back(option->name);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::kOk;
}

int ExitStatusFor(OptionSet::Outcome outcome) {
  switch (outcome) {
    case OptionSet::Outcome::kOk:
    case OptionSet::Outcome::kHelp:
      return 0;
    case OptionSet::Outcome::kBadUsage:
      return 2;
  }
  return 2;
}

}  // namespace platform
