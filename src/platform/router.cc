#include <cctype>
#include <string>
#include <string_view>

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

void NotFound(ResponseWriter& w) {
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.SetHeader("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

}  // namespace

void Router::Handle(std::string path, Handler handler) {
  routes_.emplace_back(std::move(path), std::move(handler));
}

void Router::Serve(ResponseWriter& w, Request& r) const {
  if (std::string canonical = CanonicalPath(r.path); canonical != r.path) {
    std::string location = EscapePath(canonical);
    if (!r.query.empty()) location.append("?").append(r.query);
    RedirectPermanently(w, r, location);
    return;
  }
  for (const auto& [path, handler] : routes_) {
    if (path == r.path) {
      handler(w, r);
      return;
    }
  }
  NotFound(w);
}

}  // namespace platform::http
