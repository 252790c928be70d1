/*
 * Splits an HTTP request target into path and query and undoes percent escapes. ParseRequestTarget
 * cuts the text and decodes only the path; ParseQuery cuts a query into pairs and decodes each
 * half. Both cut before they call PercentDecode, so an escaped delimiter such as "%3F" or "%26"
 * stays data instead of splitting the text.
 */
#include "platform/http/request_target.h"

#include <cctype>

namespace platform::http {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of "scheme:" at the start of `target`, or 0 when there is none.
std::size_t SchemeLength(std::string_view target) {
  // The cast matters: std::isalpha is undefined for negative values, which a plain char above 127
  // may have.
  if (target.empty() || !std::isalpha(static_cast<unsigned char>(target.front()))) return 0;
  for (std::size_t i = 1; i < target.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(target[i]);
    if (c == ':') return i + 1;
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

}  // namespace

// The text between escapes is copied a run at a time: every request's path
// comes through here, once for its target and once for its route.
Result<std::string> PercentDecode(std::string_view raw) {
  std::string out;
  // Decoding never lengthens the text, so one reservation is enough.
  out.reserve(raw.size());
  for (;;) {
    const std::size_t i = raw.find('%');
    out.append(raw.substr(0, i));
    if (i == std::string_view::npos) return out;
    // Both digits must lie inside the text: "%4" is incomplete, while "%41" gives 4 * 16 + 1 = 65,
    // the letter 'A'.
    const bool complete = i + 2 < raw.size();
    const int high = complete ? HexValue(raw[i + 1]) : -1;
    const int low = complete ? HexValue(raw[i + 2]) : -1;
    if (high < 0 || low < 0) {
      return Fail("invalid URL escape \"" + std::string(raw.substr(i, 3)) + "\"");
    }
    out += static_cast<char>(high * 16 + low);
    // Skips the whole escape, so a decoded byte is not scanned again: "%2541" becomes "%41", not
    // "A".
    raw.remove_prefix(i + 3);
  }
}

Result<RequestTarget> ParseRequestTarget(std::string_view target) {
  if (target == "*") return RequestTarget{"*", "*", ""};

  std::string_view rest = target;
  if (rest.empty() || rest.front() != '/') {
    std::size_t scheme = SchemeLength(rest);
    if (scheme == 0 || rest.substr(scheme, 2) != "//") {
      return Fail("invalid request target");
    }
    rest.remove_prefix(scheme + 2);
    // The authority ends at the first '/' or '?': "host/a?q" leaves "/a?q", "host?q" leaves "?q"
    // and so an empty path, and "host" alone leaves nothing.
    std::size_t path_start = rest.find_first_of("/?");
    rest = path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  }

  std::string_view raw_path = rest;
  std::string_view query;
  if (std::size_t mark = rest.find('?'); mark != std::string_view::npos) {
    raw_path = rest.substr(0, mark);
    query = rest.substr(mark + 1);
  }
  Result<std::string> path = PercentDecode(raw_path);
  if (!path) return std::unexpected(path.error());
  return RequestTarget{std::move(*path), std::string(raw_path), std::string(query)};
}

Result<QueryValues> ParseQuery(std::string_view query) {
  QueryValues values;
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    // Drops the pair just taken, so each round shortens the query and the loop ends: "a=1&&b"
    // yields ("a", "1") and ("b", "").
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    const std::size_t eq = pair.find('=');
    Result<std::string> key = PercentDecode(pair.substr(0, eq));
    if (!key) return std::unexpected(key.error());
    Result<std::string> value =
        PercentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) return std::unexpected(value.error());
    values.emplace_back(std::move(*key), std::move(*value));
  }
  return values;
}

}  // namespace platform::http
