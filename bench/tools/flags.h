// Command-line flags of the bench tools: each argument is --name=value.
// The tools are driven by scripts, so a bad flag ends the tool at once with
// a message naming it.
#ifndef BENCH_TOOLS_FLAGS_H_
#define BENCH_TOOLS_FLAGS_H_

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

namespace bench {

// Parses the whole command line once into a name-to-text map. The getters convert a value only
// when asked for it, so a malformed number goes unnoticed until its flag is read. A bad argument,
// a bad number or a missing required flag ends the process through Die.
class Flags {
 public:
  Flags(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
      std::string_view arg = argv[i];
      // Splits at the first '=', so --answer=a=b stores "a=b" under "answer". A repeated name
      // keeps its last value.
      const std::size_t eq = arg.find('=');
      if (!arg.starts_with("--") || eq == std::string_view::npos) Die("expected --name=value", arg);
      values_[std::string(arg.substr(2, eq - 2))] = std::string(arg.substr(eq + 1));
    }
  }

  std::string String(const std::string& name, std::string fallback) const {
    auto it = values_.find(name);
    return it == values_.end() ? fallback : it->second;
  }

  long long Int(const std::string& name, long long fallback) const {
    auto it = values_.find(name);
    if (it == values_.end()) return fallback;
    long long value = 0;
    const std::string& text = it->second;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character it can't use, so "5x" parses as 5 and only the end
    // check rejects it; overflow shows in ec.
    if (ec != std::errc() || end != text.data() + text.size()) Die("not an integer", name);
    return value;
  }

  double Double(const std::string& name, double fallback) const {
    auto it = values_.find(name);
    if (it == values_.end()) return fallback;
    char* end = nullptr;
    const double value = std::strtod(it->second.c_str(), &end);
    // The first test catches empty text, where strtod consumes nothing; the second catches
    // trailing characters.
    if (end == it->second.c_str() || *end != '\0') Die("not a number", name);
    return value;
  }

  std::string Required(const std::string& name) const {
    auto it = values_.find(name);
    if (it == values_.end()) Die("missing flag", name);
    return it->second;
  }

 private:
  [[noreturn]] static void Die(const char* why, std::string_view what) {
    // A string_view need not end in a NUL, hence the explicit length.
    std::fprintf(stderr, "%s: %.*s\n", why, static_cast<int>(what.size()), what.data());
    std::exit(2);
  }

  std::map<std::string, std::string> values_;
};

}  // namespace bench

#endif  // BENCH_TOOLS_FLAGS_H_
