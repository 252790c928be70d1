/*
 * Picks the handler for a request by its path. Handle sorts each pattern into one of two lists:
 * those without a capture are compared as whole strings, those with one segment by segment. Serve
 * redirects a path that is not canonical before it looks at either list, then tries the whole
 * strings, then the captures, and answers 404 if none fits. Neither method takes a lock, so
 * registration must be over before threads serve requests.
 */
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http_server.h"
#include "platform/path.h"

namespace platform::http {

namespace {

// The canonical form of a request path: rooted, cleaned, and keeping the
// trailing slash the original had.
std::string CanonicalPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted;
  if (p.front() != '/') rooted += '/';
  rooted += p;
  std::string clean = path::Clean(rooted);
  // The root is left out, or "/" would come back as "//" and be redirected to itself without end.
  if (rooted.back() == '/' && clean != "/") clean += '/';
  return clean;
}

bool KeptInPath(unsigned char c) {
  if (std::isalnum(c) != 0) return true;
  return std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

// Percent-encodes what may not stand as it is in the path of a URL.
std::string EscapePath(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : p) {
    unsigned char c = static_cast<unsigned char>(ch);
    // Bytes from 0x80 up are encoded whatever the locale says of them, so the UTF-8 bytes C3 A9
    // become "%C3%A9". A '?' is encoded too, or it would start the query.
    if (c < 0x80 && KeptInPath(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string EscapeHtml(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

void RedirectPermanently(ResponseWriter& w, const Request& r, const std::string& location) {
  w.SetHeader("Location", location);
  if (r.method == "GET" || r.method == "HEAD") {
    w.SetHeader("Content-Type", "text/html; charset=utf-8");
  }
  w.WriteHeader(301);
  if (r.method == "GET") {
    w.Write("<a href=\"" + EscapeHtml(location) + "\">Moved Permanently</a>.\n\n");
  }
}

// The segments between the slashes of a rooted path: "/" has one empty
// segment, and a trailing slash adds an empty last one.
std::vector<std::string_view> Segments(std::string_view path) {
  // The segments are views into the caller's string, which must outlive them. "/a/b/" gives "a",
  // "b" and "".
  std::vector<std::string_view> segments;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) {
      segments.push_back(path.substr(start));
      return segments;
    }
    segments.push_back(path.substr(start, slash - start));
    start = slash + 1;
  }
}

// The name inside "{name}", or "" when the segment is a literal.
std::string_view CaptureName(std::string_view segment) {
  // "{}" is too short to hold a name and so counts as a literal, as does "{a-b}", whose '-' is no
  // word character.
  if (segment.size() < 3 || segment.front() != '{' || segment.back() != '}') return {};
  std::string_view name = segment.substr(1, segment.size() - 2);
  bool word = std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
  });
  return word ? name : std::string_view();
}

}  // namespace

void NotFound(ResponseWriter& w) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

// The view points into path_values, so it ends when Serve next clears them. An unknown name gives
// "", which Match never stores for a capture.
std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [key, value] : path_values) {
    if (key == name) return value;
  }
  return {};
}

void Router::Handle(std::string pattern, Handler handler) {
  Pattern parsed;
  bool any_capture = false;
  for (std::string_view segment : Segments(pattern)) {
    std::string_view name = CaptureName(segment);
    any_capture = any_capture || !name.empty();
    // A capture stores its name where a literal stores its text, and captures tells them apart:
    // "/users/{id}" becomes "users", "id" with false, true.
    parsed.segments.emplace_back(name.empty() ? segment : name);
    parsed.captures.push_back(!name.empty());
  }
  if (!any_capture) {
    routes_.emplace_back(std::move(pattern), std::move(handler));
    return;
  }
  parsed.handler = std::move(handler);
  patterns_.push_back(std::move(parsed));
}

bool Router::Match(const Pattern& pattern, const std::vector<std::string_view>& segments,
                   std::vector<std::pair<std::string, std::string>>& values) {
  // Values are added only in the second loop, once the whole pattern fits, so a pattern that fails
  // halfway leaves nothing behind for the next one Serve tries. An empty segment fits no capture:
  // "/users/" does not match "/users/{id}".
  if (pattern.segments.size() != segments.size()) return false;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (pattern.captures[i] ? segments[i].empty() : segments[i] != pattern.segments[i]) {
      return false;
    }
  }
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (pattern.captures[i]) values.emplace_back(pattern.segments[i], segments[i]);
  }
  return true;
}

void Router::Serve(ResponseWriter& w, Request& r) const {
  r.path_values.clear();
  if (std::string canonical = CanonicalPath(r.path); canonical != r.path) {
    std::string location = EscapePath(canonical);
    if (!r.query.empty()) location.append("?").append(r.query);
    RedirectPermanently(w, r, location);
    return;
  }
  // Whole paths go first, so "/users/me" wins over "/users/{id}" whichever was registered first.
  // Among patterns with captures, the earliest registered wins.
  for (const auto& [path, handler] : routes_) {
    if (path == r.path) {
      handler(w, r);
      return;
    }
  }
  const std::vector<std::string_view> segments = Segments(r.path);
  for (const Pattern& pattern : patterns_) {
    if (Match(pattern, segments, r.path_values)) {
      pattern.handler(w, r);
      return;
    }
  }
  NotFound(w);
}

}  // namespace platform::http
