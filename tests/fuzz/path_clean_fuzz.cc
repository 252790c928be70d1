// Path cleaning, alone and as the router uses it for its redirects.
// A cleaned path is never empty, cleans to itself, keeps its root, invents
// no names and holds no empty, "." or misplaced ".." element. A redirect
// from the router names a canonical path that is served without another
// redirect, and its Location can travel in a header line as it is.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "platform/http/router.h"
#include "platform/path.h"
#include "platform/http/request_target.h"

namespace {

namespace http = platform::http;

std::vector<std::string_view> Elements(std::string_view p) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    out.push_back(p.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

bool Contains(const std::vector<std::string_view>& list, std::string_view item) {
  for (std::string_view x : list) {
    if (x == item) return true;
  }
  return false;
}

void CheckClean(std::string_view p) {
  const std::string c = platform::path::Clean(p);
  fuzz::Require(!c.empty(), "a cleaned path is empty");
  fuzz::Require(platform::path::Clean(c) == c, "cleaning is not idempotent");
  const bool rooted = !p.empty() && p.front() == '/';
  fuzz::Require((c.front() == '/') == rooted, "cleaning changed whether the path is rooted");
  if (c == "/" || c == ".") return;
  fuzz::Require(c.back() != '/', "a cleaned path keeps a trailing slash");

  const std::vector<std::string_view> original = Elements(p);
  std::vector<std::string_view> elements = Elements(c);
  if (rooted) elements.erase(elements.begin());  // the empty name before the root
  bool names_started = false;
  for (std::string_view e : elements) {
    fuzz::Require(!e.empty() && e != ".", "a cleaned path holds an empty or \".\" element");
    if (e == "..") {
      fuzz::Require(!rooted, "a rooted cleaned path holds \"..\"");
      fuzz::Require(!names_started, "a cleaned path holds \"..\" after a name");
    } else {
      names_started = true;
      fuzz::Require(Contains(original, e), "cleaning invented an element");
    }
  }
}

// What Beast lets through in a request target: no white space, no
// control characters.
std::string TargetBytesOnly(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b > 0x20 && b != 0x7F) out += c;
  }
  return out;
}

// Serves `path` through a router with one route; returns the Location of
// a redirect, or "" when there was none.
std::string Serve(const http::Router& router, std::string path, std::string query) {
  http::Request r;
  r.method = "GET";
  r.path = std::move(path);
  r.query = std::move(query);
  http::ResponseWriter w;
  router.Serve(w, r);
  if (w.status() != 301) return "";
  auto location = w.Header("Location");
  fuzz::Require(location.has_value() && !location->empty(), "a redirect without a Location");
  return std::string(*location);
}

void CheckRedirect(std::string_view input) {
  http::Router router;
  router.Handle("/api/v1/pendrava/ask",
                [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(200); });
  // A NUL byte separates the decoded path from the query, so that the
  // path may hold '?' as a percent-decoded one would.
  const std::size_t mark = input.find('\0');
  std::string path(input.substr(0, mark));
  std::string query = mark == std::string_view::npos ? "" : TargetBytesOnly(input.substr(mark + 1));

  const std::string location = Serve(router, path, query);
  if (location.empty()) return;
  // The query is passed on as the client sent it, and a request target may
  // carry bytes above 0x7F; the path is percent-encoded into plain ASCII.
  const std::size_t query_mark = location.find('?');
  for (std::size_t i = 0; i < location.size(); ++i) {
    auto b = static_cast<unsigned char>(location[i]);
    fuzz::Require(b > 0x20 && b != 0x7F, "a Location holds a byte unfit for a header line");
    fuzz::Require(i > query_mark || b < 0x7F, "a Location's path holds a byte above 0x7F");
  }
  auto target = http::ParseRequestTarget(location);
  fuzz::Require(target.has_value(), "a Location is not a valid request target");
  fuzz::Require(target->query == query, "a redirect lost or changed the query");
  const std::string& canonical = target->path;
  fuzz::Require(canonical.front() == '/', "a redirect names a path without its root");
  fuzz::Require(canonical.find("//") == std::string::npos &&
                    canonical.find("/./") == std::string::npos &&
                    canonical.find("/../") == std::string::npos,
                "a redirect names a path that is not clean");
  fuzz::Require(Serve(router, canonical, query).empty(), "a redirect leads to another redirect");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckClean(input);
  CheckRedirect(input);
  return 0;
}
