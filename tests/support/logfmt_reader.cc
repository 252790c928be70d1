/*
 * Splits a key=value log line into unquoted pairs, strictly enough to name what is wrong with a
 * bad one. The steps share one cursor, `pos`: ReadLogLine asks Token for a key and then a value,
 * Token picks Quoted or Bare by the first character, and Quoted hands each backslash to Unescape.
 * Each step leaves `pos` past what it took, and the first problem ends the line with its reason as
 * text. CheckServiceLogLines runs this over a whole log and adds CheckFields for the order of
 * keys.
 */
#include "support/logfmt_reader.h"

#include <utf8proc.h>

#include <cstdint>
#include <optional>

namespace noven_test {

namespace {

using Read = std::expected<std::string, std::string>;

bool IsCleanUtf8(std::string_view text) {
  const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t code = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(bytes, left, &code);
    // utf8proc_iterate gives a negative count for malformed bytes, so `n <= 0` rejects them and
    // guarantees that the loop advances. U+FFFD is well formed but refused all the same.
    if (n <= 0 || code == 0xFFFD) return false;
    bytes += n;
    left -= n;
  }
  return true;
}

std::optional<char> SimpleEscape(char e) {
  switch (e) {
    case 'a': return '\a';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'v': return '\v';
    case '\\': return '\\';
    case '"': return '"';
    default: return std::nullopt;
  }
}

// Takes lowercase digits only: "1f" gives 1 * 16 + 15 = 31, while "1F" gives nullopt. The caller
// passes at most 8 digits, which just fit in 32 bits.
std::optional<std::uint32_t> Hex(std::string_view digits) {
  std::uint32_t value = 0;
  for (char c : digits) {
    const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(d);
  }
  return value;
}

// One escape after its backslash, appended to `out`; pos moves past it.
std::optional<std::string> Unescape(std::string_view line, std::size_t& pos, std::string& out) {
  if (pos >= line.size()) return "a line ends inside an escape";
  const char e = line[pos++];
  if (std::optional<char> plain = SimpleEscape(e)) {
    out += *plain;
    return std::nullopt;
  }
  const std::size_t width = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
  // The length test must come before substr, which would quietly return fewer digits near the end
  // of the line.
  if (width == 0 || pos + width > line.size()) return std::string("an unknown escape \\") + e;
  const std::optional<std::uint32_t> code = Hex(line.substr(pos, width));
  pos += width;
  if (!code) return "an escape with bad hex digits";
  // Here the digits stand for one raw byte, not a code point, so \xc3\xa9 puts two bytes in `out`
  // that together form one character.
  if (e == 'x') {
    out += static_cast<char>(*code);
    return std::nullopt;
  }
  utf8proc_uint8_t encoded[4];
  const utf8proc_ssize_t n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(*code), encoded);
  if (n <= 0 || !utf8proc_codepoint_valid(static_cast<utf8proc_int32_t>(*code))) {
    return "an escape of no character";
  }
  out.append(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(n));
  return std::nullopt;
}

Read Quoted(std::string_view line, std::size_t& pos) {
  std::string out;
  ++pos;
  while (pos < line.size()) {
    const char c = line[pos++];
    if (c == '"') return out;
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7F) return std::unexpected("a raw control character in quotes");
    if (c != '\\') {
      out += c;
      continue;
    }
    if (std::optional<std::string> bad = Unescape(line, pos, out)) return std::unexpected(*bad);
  }
  return std::unexpected("a quoted text is never closed");
}

Read Bare(std::string_view line, std::size_t& pos, std::string_view stops) {
  std::size_t end = line.find_first_of(stops, pos);
  // Without a stop character the token runs to the end of the line. A value stops only at a space,
  // so in "a=b=c" it is "b=c", which the loop below refuses for its '='.
  if (end == std::string_view::npos) end = line.size();
  const std::string_view token = line.substr(pos, end - pos);
  pos = end;
  if (token.empty()) return std::unexpected("an empty text written bare");
  for (char c : token) {
    const auto b = static_cast<unsigned char>(c);
    // DEL alone is written bare, as Go's writers do.
    if (b < 0x20 || c == ' ' || c == '=' || c == '"') {
      return std::unexpected("a bare text holds a character that needs quoting");
    }
  }
  if (!IsCleanUtf8(token)) return std::unexpected("a bare text is not clean UTF-8");
  return std::string(token);
}

Read Token(std::string_view line, std::size_t& pos, std::string_view stops) {
  if (pos < line.size() && line[pos] == '"') return Quoted(line, pos);
  return Bare(line, pos, stops);
}

// The fields every request line holds, in this order, before the optional ones.
constexpr std::string_view kRequestHead[] = {"method", "path",  "status",  "bytes",
                                             "duration_ms", "session", "model", "model_ms"};

std::optional<std::string> CheckFields(const std::vector<LogField>& fields) {
  if (fields.size() < 3 || fields[0].first != "time" || fields[1].first != "level" ||
      fields[2].first != "msg") {
    return "it does not open with time, level and msg";
  }
  if (fields[2].second != "request") return std::nullopt;
  std::size_t at = 3;
  for (std::string_view key : kRequestHead) {
    // sent_status is optional and allowed only directly before bytes. With it, status is field 5,
    // sent_status field 6 and bytes field 7, counting from 0; fields after model_ms are not looked
    // at.
    if (at < fields.size() && fields[at].first == "sent_status" && key == "bytes") ++at;
    if (at >= fields.size() || fields[at].first != key) {
      return "a request line lacks " + std::string(key) + " in its place";
    }
    ++at;
  }
  return std::nullopt;
}

}  // namespace

std::expected<std::vector<LogField>, std::string> ReadLogLine(std::string_view line) {
  std::vector<LogField> fields;
  std::size_t pos = 0;
  while (pos < line.size()) {
    Read key = Token(line, pos, "=");
    if (!key) return std::unexpected(key.error());
    if (pos >= line.size() || line[pos] != '=') return std::unexpected("a key without '='");
    ++pos;
    Read value = Token(line, pos, " ");
    if (!value) return std::unexpected(value.error());
    fields.emplace_back(std::move(*key), std::move(*value));
    if (pos == line.size()) break;
    // A trailing space is refused here, so the loop goes round only with a key still to read. This
    // also catches text glued to a closing quote, as in k="v"x.
    if (line[pos] != ' ' || pos + 1 == line.size()) {
      return std::unexpected("fields are not separated by exactly one space");
    }
    ++pos;
  }
  return fields;
}

std::vector<std::string> CheckServiceLogLines(std::string_view text) {
  std::vector<std::string> problems;
  // Text after the last line feed is left out, as it may be a line only half written.
  for (std::size_t end; (end = text.find('\n')) != std::string_view::npos;
       text.remove_prefix(end + 1)) {
    const std::string_view line = text.substr(0, end);
    if (!line.starts_with("time=")) continue;
    std::expected<std::vector<LogField>, std::string> fields = ReadLogLine(line);
    std::optional<std::string> bad = fields ? CheckFields(*fields) : fields.error();
    if (bad) problems.push_back(*bad + ": " + std::string(line));
  }
  return problems;
}

}  // namespace noven_test
