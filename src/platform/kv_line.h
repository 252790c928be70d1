// Writes key=value lines: fields separated by one space, each a key, "=",
// and a value. Texts are written bare unless they need quoting: empty, or
// holding a space, "=", a double quote, a control character, or a
// non-ASCII character that is a Unicode space, is not printable, is U+FFFD
// or is not valid UTF-8. Quoted texts use Go-style escapes (\" \\ \a \b \f
// \n \r \t \v, \xHH, \uHHHH, \UHHHHHHHH). Integers and booleans are bare.
#ifndef PLATFORM_KV_LINE_H_
#define PLATFORM_KV_LINE_H_

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace platform::kv {

// One element of an attribute list: a text, a signed integer or a boolean.
class Value {
 public:
  Value(std::string_view text) : v_(std::string(text)) {}     // NOLINT: implicit by design
  Value(const char* text) : v_(std::string(text)) {}          // NOLINT
  Value(const std::string& text) : v_(text) {}                // NOLINT
  Value(std::int64_t n) : v_(n) {}                            // NOLINT
  Value(int n) : v_(static_cast<std::int64_t>(n)) {}          // NOLINT
  Value(std::size_t n) : v_(static_cast<std::int64_t>(n)) {}  // NOLINT
  Value(bool b) : v_(b) {}                                    // NOLINT

  const std::variant<std::string, std::int64_t, bool>& get() const { return v_; }
  bool is_text() const { return std::holds_alternative<std::string>(v_); }

 private:
  std::variant<std::string, std::int64_t, bool> v_;
};

// Whether a text must be quoted to stay one field of one line.
bool NeedsQuoting(std::string_view text);

// Appends `text` in double quotes with Go-style escapes, whether or not it
// needs them; printable non-ASCII text is kept as it is.
void AppendQuoted(std::string& out, std::string_view text);

// Appends `text`, quoted and escaped when it needs it.
void AppendText(std::string& out, std::string_view text);

// Appends a value of any kind.
void AppendValue(std::string& out, const Value& value);

// Appends " key=value" (no leading space when `out` is empty).
void AppendField(std::string& out, std::string_view key, const Value& value);

// Appends the fields of an alternating key/value list. A text followed by
// another element is a key and the element its value; a trailing text, or a
// non-text in key position, becomes the value of a "!BADKEY" field (a
// non-text consumes only itself).
void AppendAttrs(std::string& out, std::span<const Value> attrs);

// The local time as 2006-01-02T15:04:05.000-07:00 (milliseconds truncated,
// "Z" for a zero offset).
std::string FormatLocalTimestamp(std::chrono::system_clock::time_point t);
// The same in UTC, always ending in "Z": for logs read beside other hosts'.
std::string FormatUtcTimestamp(std::chrono::system_clock::time_point t);

}  // namespace platform::kv

#endif  // PLATFORM_KV_LINE_H_
