#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/router.h"
#include "platform/http/request_target.h"

namespace platform::http {

namespace {

// The bytes a segment keeps as they are when escaped: a table, since every
// byte of every routed path is looked up.
constexpr std::array<bool, 256> kKeptInSegment = [] {
  std::array<bool, 256> kept{};
  for (char c = '0'; c <= '9'; ++c) kept[static_cast<unsigned char>(c)] = true;
  for (char c = 'a'; c <= 'z'; ++c) kept[static_cast<unsigned char>(c)] = true;
  for (char c = 'A'; c <= 'Z'; ++c) kept[static_cast<unsigned char>(c)] = true;
  for (char c : std::string_view("-_.~$&+,:;=@")) kept[static_cast<unsigned char>(c)] = true;
  return kept;
}();

bool KeptInSegment(unsigned char c) { return kKeptInSegment[c]; }

// Percent-encodes what may not stand as it is in a segment of a URL's path,
// a slash included.
void AppendEscapedSegment(std::string& out, std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : segment) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (KeptInSegment(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
}

// The rooted path of `segments`, each escaped.
std::string JoinEscaped(const std::vector<std::string>& segments) {
  std::string out;
  for (const std::string& segment : segments) {
    out += '/';
    AppendEscapedSegment(out, segment);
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

bool IsDot(std::string_view segment) { return segment == "." || segment == ".."; }

// Whether `path` is rooted and already clean with nothing to decode or
// escape: no empty segment before the last, no "." or ".." segment, and
// only bytes a segment keeps as they are ('%' not among them). Its
// segments are then the path's own text, and the path is its cleaned,
// escaped form, so it can be routed without splitting or copying it.
bool IsPlainCleanPath(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  std::size_t start = 1;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    const bool last = slash == std::string_view::npos;
    const std::string_view segment = path.substr(start, last ? slash : slash - start);
    if (IsDot(segment) || (segment.empty() && !last)) return false;
    for (char c : segment) {
      if (!KeptInSegment(static_cast<unsigned char>(c))) return false;
    }
    if (last) return true;
    start = slash + 1;
  }
}

// The path the router reads: see Router.
std::string_view RoutedPath(const Request& r) { return r.raw_path.empty() ? r.path : r.raw_path; }

// The request's path as decoded segments; `rooted` tells whether it began
// with a slash. Each segment of the path as sent is decoded on its own, so
// that an escaped slash stays inside its segment.
std::vector<std::string> RequestSegments(const Request& r, bool& rooted) {
  const bool raw = !r.raw_path.empty();
  std::string_view source = raw ? r.raw_path : r.path;
  rooted = !source.empty() && source.front() == '/';
  std::vector<std::string> segments;
  for (std::string_view segment : Segments(source)) {
    // The server refuses a bad escape before routing; one in a request made
    // in code is taken as it stands.
    Result<std::string> decoded = raw ? PercentDecode(segment) : Result<std::string>();
    segments.emplace_back(raw && decoded ? std::move(*decoded) : std::string(segment));
  }
  return segments;
}

// The segments of the cleaned path: empty and "." segments dropped, ".."
// taking the one before it away (and dropped at the root), and the
// trailing slash kept unless the path cleans to the root.
std::vector<std::string> CleanSegments(const std::vector<std::string>& segments) {
  std::vector<std::string> kept;
  for (const std::string& segment : segments) {
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(segment);
  }
  if (kept.empty() || segments.back().empty()) kept.emplace_back();
  return kept;
}

// Whether a segment before the last is empty, or any is "." or "..".
bool HasEmptyOrDotSegment(const std::vector<std::string>& segments) {
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (IsDot(segments[i]) || (segments[i].empty() && i + 1 < segments.size())) return true;
  }
  return false;
}

void SetHeaders(ResponseWriter& w, const HeaderList& headers) {
  for (const auto& [name, value] : headers) w.SetHeader(name, value);
}

// The name inside "{name}", or "" when the segment is a literal.
std::string_view CaptureName(std::string_view segment) {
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

std::string_view Request::PathValue(std::string_view name) const {
  for (const auto& [key, value] : path_values) {
    if (key == name) return value;
  }
  return {};
}

void Router::HandleNonBlocking(std::string pattern, Handler handler, HeaderList headers) {
  const std::size_t exact = routes_.size();
  Handle(std::move(pattern), std::move(handler), std::move(headers));
  (routes_.size() > exact ? routes_.back() : patterns_.back()).never_blocks = true;
}

bool Router::NeverBlocks(const Request& r) const {
  if (const Route* route = FindPlainExact(RoutedPath(r)); route != nullptr) {
    return route->never_blocks;
  }
  bool rooted = false;
  const std::vector<std::string> segments = RequestSegments(r, rooted);
  if (!rooted || CleanSegments(segments) != segments) return false;
  std::vector<std::pair<std::string, std::string>> values;
  const Route* route = Find(segments, values);
  return route != nullptr && route->never_blocks;
}

void Router::Handle(std::string pattern, Handler handler, HeaderList headers) {
  Route route;
  route.text = pattern;
  for (std::string_view segment : Segments(pattern)) {
    std::string_view name = CaptureName(segment);
    route.pattern = route.pattern || !name.empty();
    route.segments.emplace_back(name.empty() ? segment : name);
    route.captures.push_back(!name.empty());
  }
  if (!route.pattern) {
    for (const std::string& segment : route.segments) route.path.append("/").append(segment);
  }
  route.handler = std::move(handler);
  route.headers = std::move(headers);
  (route.pattern ? patterns_ : routes_).push_back(std::move(route));
}

void Router::SetPrefixHeaders(ResponseWriter& w, std::string_view path) const {
  for (const auto& [prefix, headers] : prefix_headers_) {
    if (path.starts_with(prefix)) SetHeaders(w, headers);
  }
}

void Router::SetHeadersUnder(std::string prefix, HeaderList headers) {
  prefix_headers_.emplace_back(std::move(prefix), std::move(headers));
}

bool Router::Match(const Route& route, const std::vector<std::string>& segments,
                   std::vector<std::pair<std::string, std::string>>& values) {
  if (route.segments.size() != segments.size()) return false;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (route.captures[i] ? segments[i].empty() : segments[i] != route.segments[i]) {
      return false;
    }
  }
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (route.captures[i]) values.emplace_back(route.segments[i], segments[i]);
  }
  return true;
}

const Router::Route* Router::Find(const std::vector<std::string>& segments,
                                  std::vector<std::pair<std::string, std::string>>& values) const {
  for (const Route& route : routes_) {
    if (route.segments == segments) return &route;
  }
  for (const Route& route : patterns_) {
    if (Match(route, segments, values)) return &route;
  }
  return nullptr;
}

const Router::Route* Router::FindPlainExact(std::string_view path) const {
  if (!IsPlainCleanPath(path)) return nullptr;
  for (const Route& route : routes_) {
    if (route.path == path) return &route;
  }
  return nullptr;
}

void Router::Serve(ResponseWriter& w, Request& r) const {
  r.path_values.clear();
  r.route.clear();
  // Most requests name an exact route by its clean path: answered without
  // splitting, decoding and cleaning the path, which cost a /healthz
  // request more than the rest of its routing.
  const std::string_view plain = RoutedPath(r);
  if (const Route* route = FindPlainExact(plain); route != nullptr) {
    SetPrefixHeaders(w, plain);
    SetHeaders(w, route->headers);
    r.route = route->text;
    route->handler(w, r);
    return;
  }
  bool rooted = false;
  const std::vector<std::string> segments = RequestSegments(r, rooted);
  const std::vector<std::string> cleaned = CleanSegments(segments);
  const std::string path = JoinEscaped(cleaned);
  SetPrefixHeaders(w, path);
  std::vector<std::pair<std::string, std::string>> values;
  const Route* route = Find(cleaned, values);
  if (route != nullptr) SetHeaders(w, route->headers);

  if (!rooted || cleaned != segments) {
    if (route != nullptr && route->pattern && HasEmptyOrDotSegment(segments)) {
      NotFound(w);
      return;
    }
    std::string location = path;
    if (!r.query.empty()) location.append("?").append(r.query);
    RedirectPermanently(w, r, location);
    return;
  }
  if (route == nullptr) {
    NotFound(w);
    return;
  }
  r.path_values = std::move(values);
  r.route = route->text;
  route->handler(w, r);
}

}  // namespace platform::http
