// Event fields written from arbitrary keys, texts, integers and booleans
// stay on one line, and a reader that undoes the quoting gets every key and
// value back in order. Bare tokens hold nothing that would need quoting,
// and quoted ones hold no raw control characters.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "platform/kv_line.h"

namespace {

namespace kv = platform::kv;
using Field = std::pair<std::string, std::string>;

constexpr std::size_t kMaxAttrs = 32;

std::string Show(const kv::Value& v) {
  if (v.is_text()) return std::get<std::string>(v.get());
  if (const auto* n = std::get_if<std::int64_t>(&v.get())) return std::to_string(*n);
  return std::get<bool>(v.get()) ? "true" : "false";
}

// Keys and values in the order the line must hold them.
std::vector<Field> ExpectedFields(std::string_view event, const std::vector<kv::Value>& attrs) {
  std::vector<Field> fields = {{"msg", std::string(event)}};
  for (std::size_t i = 0; i < attrs.size();) {
    if (attrs[i].is_text() && i + 1 < attrs.size()) {
      fields.emplace_back(Show(attrs[i]), Show(attrs[i + 1]));
      i += 2;
    } else {
      fields.emplace_back("!BADKEY", Show(attrs[i]));
      i += 1;
    }
  }
  return fields;
}

void AppendUtf8(std::string& out, std::uint32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

std::optional<std::uint32_t> Hex(std::string_view digits) {
  std::uint32_t value = 0;
  for (char c : digits) {
    int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;  // the writer uses lower-case digits only
    value = value * 16 + static_cast<std::uint32_t>(d);
  }
  return value;
}

// The character a one-letter escape stands for.
std::optional<char> SimpleEscape(char e) {
  switch (e) {
    case 'a':
      return '\a';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case 'v':
      return '\v';
    case '\\':
      return '\\';
    case '"':
      return '"';
    default:
      return std::nullopt;
  }
}

// Reads the quoted text at line[pos] (a double quote), undoing the escapes
// the way Go's strconv.Unquote does. Leaves pos after the closing quote.
std::optional<std::string> Unquote(std::string_view line, std::size_t& pos) {
  std::string out;
  ++pos;
  while (pos < line.size()) {
    char c = line[pos++];
    if (c == '"') return out;
    auto b = static_cast<unsigned char>(c);
    fuzz::Require(b >= 0x20 && b != 0x7F, "a quoted text holds a raw control character");
    if (c != '\\') {
      out += c;
      continue;
    }
    if (pos >= line.size()) return std::nullopt;
    char e = line[pos++];
    if (std::optional<char> plain = SimpleEscape(e)) {
      out += *plain;
      continue;
    }
    std::size_t width = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (width == 0 || pos + width > line.size()) return std::nullopt;
    std::optional<std::uint32_t> code = Hex(line.substr(pos, width));
    pos += width;
    if (!code) return std::nullopt;
    if (e == 'x') {
      out += static_cast<char>(*code);
    } else {
      if (*code > 0x10FFFF || (*code >= 0xD800 && *code < 0xE000)) return std::nullopt;
      AppendUtf8(out, *code);
    }
  }
  return std::nullopt;  // no closing quote
}

// Reads a bare token up to any of `stops` and checks that it really needed
// no quoting.
std::string Bare(std::string_view line, std::size_t& pos, std::string_view stops) {
  std::size_t end = line.find_first_of(stops, pos);
  if (end == std::string_view::npos) end = line.size();
  std::string_view token = line.substr(pos, end - pos);
  pos = end;
  fuzz::Require(!token.empty(), "an empty text was written bare");
  for (char c : token) {
    auto b = static_cast<unsigned char>(c);
    fuzz::Require(b >= 0x20 && c != ' ' && c != '=' && c != '"',
                  "a bare text holds a character that needs quoting");
  }
  fuzz::Require(fuzz::IsWellFormedUtf8(token), "a bare text holds malformed UTF-8");
  fuzz::Require(token.find("\xEF\xBF\xBD") == std::string_view::npos, "a bare text holds U+FFFD");
  return std::string(token);
}

std::optional<std::string> Token(std::string_view line, std::size_t& pos, std::string_view stops) {
  if (pos < line.size() && line[pos] == '"') return Unquote(line, pos);
  return Bare(line, pos, stops);
}

std::optional<std::vector<Field>> ParseLine(std::string_view line) {
  std::vector<Field> fields;
  std::size_t pos = 0;
  while (pos < line.size()) {
    std::optional<std::string> key = Token(line, pos, "=");
    if (!key || pos >= line.size() || line[pos] != '=') return std::nullopt;
    ++pos;
    std::optional<std::string> value = Token(line, pos, " ");
    if (!value) return std::nullopt;
    fields.emplace_back(std::move(*key), std::move(*value));
    if (pos == line.size()) break;
    if (line[pos] != ' ' || pos + 1 == line.size()) return std::nullopt;
    ++pos;
  }
  return fields;
}

std::vector<kv::Value> ConsumeAttrs(FuzzedDataProvider& provider) {
  std::vector<kv::Value> attrs;
  while (provider.remaining_bytes() > 0 && attrs.size() < kMaxAttrs) {
    switch (provider.ConsumeIntegralInRange(0, 3)) {
      case 0:
        attrs.emplace_back(provider.ConsumeIntegral<std::int64_t>());
        break;
      case 1:
        attrs.emplace_back(provider.ConsumeBool());
        break;
      default:
        attrs.emplace_back(provider.ConsumeRandomLengthString());
        break;
    }
  }
  return attrs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const std::string event = provider.ConsumeRandomLengthString();
  const std::vector<kv::Value> attrs = ConsumeAttrs(provider);

  std::string line;
  kv::AppendField(line, "msg", event);
  kv::AppendAttrs(line, attrs);

  fuzz::Require(line.find_first_of("\r\n") == std::string::npos,
                "an event line holds a raw line break");
  std::optional<std::vector<Field>> parsed = ParseLine(line);
  fuzz::Require(parsed.has_value(), "an event line does not parse back");
  fuzz::Require(*parsed == ExpectedFields(event, attrs),
                "an event line parses back to other keys or values");
  return 0;
}
