#include "platform/json_surrogates.h"

#include <algorithm>

namespace platform::json {
namespace {

constexpr std::size_t kUnitEscapeSize = 6;                   // \uD83D
constexpr std::size_t kLongestEscape = 2 * kUnitEscapeSize;  // \uD83D\uDE00
constexpr std::string_view kReplacement = "\\ufffd";         // as long as a unit escape
static_assert(kReplacement.size() == kUnitEscapeSize);

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

unsigned HexValue(char c) {
  if (c <= '9') return static_cast<unsigned>(c - '0');
  return static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

bool IsSurrogate(unsigned unit) { return unit >= 0xD800 && unit <= 0xDFFF; }
bool IsLowSurrogate(unsigned unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// How much of the start of `s` has the form \uXXXX.
struct Unit {
  std::size_t matched = 0;  // bytes that fit the form, at most six
  bool cut = false;         // `s` ended before the form failed or finished
  unsigned value = 0;       // the code unit, once all six bytes matched
};

Unit ReadUnit(std::string_view s) {
  Unit unit;
  while (unit.matched < kUnitEscapeSize) {
    if (unit.matched == s.size()) {
      unit.cut = true;
      break;
    }
    const char c = s[unit.matched];
    if (unit.matched < 2) {
      if (c != "\\u"[unit.matched]) break;
    } else if (IsHexDigit(c)) {
      unit.value = unit.value * 16 + HexValue(c);
    } else {
      break;
    }
    ++unit.matched;
  }
  return unit;
}

enum class Verdict {
  kUndecided,  // the bytes that would decide it have not arrived
  kKeep,       // passes as it is
  kLone,       // a lone surrogate: its six bytes become the replacement
};

struct Escape {
  Verdict verdict;
  std::size_t size;  // bytes the verdict covers
};

// Judges the escape at the start of `s`, a backslash inside a string.
// `ended` says that no bytes follow `s` in the stream.
Escape Judge(std::string_view s, bool ended) {
  const Unit first = ReadUnit(s);
  if (first.matched < kUnitEscapeSize) {
    if (first.cut) return ended ? Escape{Verdict::kKeep, s.size()} : Escape{Verdict::kUndecided, 0};
    // Not a \u escape, or a malformed one that the parser refuses. The byte
    // after a backslash always belongs to it, so \" and \\ stay escapes.
    return {Verdict::kKeep, std::max<std::size_t>(first.matched, 2)};
  }
  if (!IsSurrogate(first.value)) return {Verdict::kKeep, kUnitEscapeSize};
  if (IsLowSurrogate(first.value)) return {Verdict::kLone, kUnitEscapeSize};
  // A high surrogate pairs only with a low surrogate escape right after it.
  const Unit second = ReadUnit(s.substr(kUnitEscapeSize));
  if (second.cut && !ended) return {Verdict::kUndecided, 0};
  if (second.matched == kUnitEscapeSize && IsLowSurrogate(second.value)) {
    return {Verdict::kKeep, kLongestEscape};
  }
  return {Verdict::kLone, kUnitEscapeSize};
}

// The first '"' or '\\' in `s` at or after `from`, or the size of `s`.
std::size_t FindQuoteOrBackslash(std::string_view s, std::size_t from) {
  while (from < s.size() && s[from] != '"' && s[from] != '\\') ++from;
  return from;
}

}  // namespace

void LoneSurrogateFilter::Start(std::string_view chunk) { rest_ = chunk; }

void LoneSurrogateFilter::End() {
  rest_ = {};
  ended_ = true;
}

// Hands on the longest run of the chunk that needs no change; a lone
// surrogate escape or an undecided one ends it. Runs without a backslash in
// a string pass in one piece.
std::string_view LoneSurrogateFilter::Next() {
  if (!held_.empty()) return NextFromHeld();
  std::size_t i = 0;
  while (i < rest_.size()) {
    if (!in_string_) {
      i = std::min(rest_.find('"', i), rest_.size());
      if (i == rest_.size()) break;
      in_string_ = true;
      ++i;
      continue;
    }
    i = FindQuoteOrBackslash(rest_, i);
    if (i == rest_.size()) break;
    if (rest_[i] == '"') {
      in_string_ = false;
      ++i;
      continue;
    }
    const Escape escape = Judge(rest_.substr(i), ended_);
    if (escape.verdict == Verdict::kKeep) {
      i += escape.size;
      continue;
    }
    if (i > 0) break;  // the run before the escape goes first
    if (escape.verdict == Verdict::kLone) {
      rest_.remove_prefix(escape.size);
      return kReplacement;
    }
    held_.assign(rest_);
    rest_ = {};
    return {};
  }
  const std::string_view run = rest_.substr(0, i);
  rest_.remove_prefix(i);
  return run;
}

// Decides the held escape with the bytes that follow it in the new chunk.
std::string_view LoneSurrogateFilter::NextFromHeld() {
  const std::size_t old = held_.size();
  const std::size_t taken = std::min(kLongestEscape - old, rest_.size());
  held_.append(rest_.substr(0, taken));
  const Escape escape = Judge(held_, ended_);
  if (escape.verdict == Verdict::kUndecided) {
    rest_.remove_prefix(taken);  // all of the chunk, since twelve bytes decide
    return {};
  }
  std::string_view piece = kReplacement;
  if (escape.verdict == Verdict::kKeep) {
    decided_.assign(held_, 0, escape.size);
    piece = decided_;
  }
  // Bytes past the escape start over: the chunk's stay in it, and held ones
  // (the start of the escape after a lone high surrogate) stay held.
  if (escape.size > old) rest_.remove_prefix(escape.size - old);
  const std::size_t still_held = old > escape.size ? old - escape.size : 0;
  held_ = held_.substr(escape.size, still_held);
  return piece;
}

}  // namespace platform::json
