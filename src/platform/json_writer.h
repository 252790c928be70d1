// A compact JSON writer with fixed escaping rules, safe to embed in HTML:
// '<', '>' and '&' are written as \u003c, \u003e and \u0026; U+2028 and
// U+2029 as \u2028 and \u2029; each byte that is not part of valid UTF-8 as
// \ufffd; control characters as \b \t \n \f \r or \u00xx; every other
// character, DEL and non-ASCII included, unchanged. The slash is not escaped.
#ifndef PLATFORM_JSON_WRITER_H_
#define PLATFORM_JSON_WRITER_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform::json {

// Appends `text` as a quoted JSON string.
void AppendString(std::string& out, std::string_view text);

// Writes values in the order called; commas and colons are placed for the
// caller. Misuse (a value where a key belongs) is a programming error.
class Writer {
 public:
  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);
  Writer& String(std::string_view text);
  Writer& Int(std::int64_t value);
  Writer& Bool(bool value);
  Writer& Null();

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  Writer& Open(char bracket);
  Writer& Close(char bracket);

  std::string out_;
  // One entry per open container: whether it already holds an element.
  std::vector<bool> has_element_;
  bool after_key_ = false;
};

}  // namespace platform::json

#endif  // PLATFORM_JSON_WRITER_H_
