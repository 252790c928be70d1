#include "platform/kv_line.h"

#include <utf8proc.h>

#include <cstdio>
#include <ctime>

namespace platform::kv {
namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr utf8proc_int32_t kReplacementChar = 0xFFFD;

// The code point starting at `text[i]` and its length in bytes; a byte that
// does not start a valid sequence comes back as -1 with length 1.
struct Rune {
  utf8proc_int32_t code;
  std::size_t size;
};

Rune DecodeAt(std::string_view text, std::size_t i) {
  utf8proc_int32_t code = -1;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                        static_cast<utf8proc_ssize_t>(text.size() - i), &code);
  if (n <= 0) return {-1, 1};
  return {code, static_cast<std::size_t>(n)};
}

// Letters, marks, numbers, punctuation and symbols. Every Unicode space
// other than U+0020 falls outside these categories, so for non-ASCII text
// "not printable" already covers "a space".
bool IsPrintable(utf8proc_int32_t code) {
  if (code == ' ') return true;
  switch (utf8proc_category(code)) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
    case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD:
    case UTF8PROC_CATEGORY_PS:
    case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI:
    case UTF8PROC_CATEGORY_PF:
    case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM:
    case UTF8PROC_CATEGORY_SC:
    case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

bool AsciiNeedsQuoting(unsigned char c) { return c < 0x20 || c == ' ' || c == '=' || c == '"'; }

void AppendHexEscape(std::string& out, char kind, std::uint32_t value, int digits) {
  out += '\\';
  out += kind;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out += kHexDigits[(value >> shift) & 0xF];
  }
}

// Escapes one ASCII byte inside a quoted text.
void AppendQuotedAscii(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      if (c < 0x20 || c == 0x7F) {
        AppendHexEscape(out, 'x', c, 2);
      } else {
        out += static_cast<char>(c);
      }
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      AppendQuotedAscii(out, c);
      ++i;
      continue;
    }
    Rune rune = DecodeAt(text, i);
    if (rune.code < 0) {
      AppendHexEscape(out, 'x', c, 2);
    } else if (IsPrintable(rune.code)) {
      out.append(text.substr(i, rune.size));
    } else if (rune.code < 0x10000) {
      AppendHexEscape(out, 'u', static_cast<std::uint32_t>(rune.code), 4);
    } else {
      AppendHexEscape(out, 'U', static_cast<std::uint32_t>(rune.code), 8);
    }
    i += rune.size;
  }
  out += '"';
}

bool NeedsQuoting(std::string_view text) {
  if (text.empty()) return true;
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (AsciiNeedsQuoting(c)) return true;
      ++i;
      continue;
    }
    Rune rune = DecodeAt(text, i);
    if (rune.code < 0 || rune.code == kReplacementChar || !IsPrintable(rune.code)) {
      return true;
    }
    i += rune.size;
  }
  return false;
}

void AppendText(std::string& out, std::string_view text) {
  if (NeedsQuoting(text)) {
    AppendQuoted(out, text);
  } else {
    out.append(text);
  }
}

void AppendValue(std::string& out, const Value& value) {
  const auto& v = value.get();
  if (const auto* text = std::get_if<std::string>(&v)) {
    AppendText(out, *text);
  } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
    out += std::to_string(*n);
  } else {
    out += std::get<bool>(v) ? "true" : "false";
  }
}

void AppendField(std::string& out, std::string_view key, const Value& value) {
  if (!out.empty()) out += ' ';
  AppendText(out, key);
  out += '=';
  AppendValue(out, value);
}

void AppendAttrs(std::string& out, std::span<const Value> attrs) {
  constexpr std::string_view kBadKey = "!BADKEY";
  std::size_t i = 0;
  while (i < attrs.size()) {
    const Value& first = attrs[i];
    if (first.is_text() && i + 1 < attrs.size()) {
      AppendField(out, std::get<std::string>(first.get()), attrs[i + 1]);
      i += 2;
    } else {
      AppendField(out, kBadKey, first);
      i += 1;
    }
  }
}

namespace {

// The calendar fields of `t`, broken down by `convert` (localtime_r or
// gmtime_r), as "YYYY-MM-DDTHH:MM:SS.mmm"; `fields` keeps them, the zone's
// offset included.
std::string DateAndTime(std::chrono::system_clock::time_point t,
                        std::tm* (*convert)(const std::time_t*, std::tm*), std::tm& fields) {
  auto whole_seconds = std::chrono::floor<std::chrono::seconds>(t);
  auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(t - whole_seconds).count();
  std::time_t seconds = std::chrono::system_clock::to_time_t(whole_seconds);
  convert(&seconds, &fields);
  char text[64];
  const int n = std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03d",
                              fields.tm_year + 1900, fields.tm_mon + 1, fields.tm_mday,
                              fields.tm_hour, fields.tm_min, fields.tm_sec,
                              static_cast<int>(millis));
  return std::string(text, static_cast<std::size_t>(n));
}

}  // namespace

std::string FormatLocalTimestamp(std::chrono::system_clock::time_point t) {
  std::tm local{};
  std::string stamp = DateAndTime(t, localtime_r, local);
  if (local.tm_gmtoff == 0) return stamp + "Z";
  // Offsets are whole minutes in practice; leftover seconds are dropped.
  int offset_minutes = static_cast<int>(local.tm_gmtoff / 60);
  stamp += offset_minutes < 0 ? '-' : '+';
  offset_minutes = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  char text[16];
  const int n =
      std::snprintf(text, sizeof text, "%02d:%02d", offset_minutes / 60, offset_minutes % 60);
  stamp.append(text, static_cast<std::size_t>(n));
  return stamp;
}

std::string FormatUtcTimestamp(std::chrono::system_clock::time_point t) {
  std::tm utc{};
  return DateAndTime(t, gmtime_r, utc) + "Z";
}

}  // namespace platform::kv
