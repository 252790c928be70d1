// Which handler serves a request, by its path.
#ifndef PLATFORM_HTTP_ROUTER_H_
#define PLATFORM_HTTP_ROUTER_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/message.h"

namespace platform::http {

// Routes by path for every method; the query takes no part.
//
// The path is split into segments at its slashes before it is
// percent-decoded, as the web does: an escaped slash ("%2F") is part of its
// segment's value, not a separator. The router reads Request::raw_path; a
// request made in code without one is routed by Request::path, whose
// segments are then taken as they are.
//
// A route is an exact path, or a pattern in which whole segments written
// "{name}" (name: letters, digits, '_') each match one non-empty segment,
// for example "/sessions/{session_id}/messages". An exact route wins over
// any pattern; patterns are tried in the order they were added. The
// handler of a pattern finds the decoded segments in Request::PathValue.
// Unknown paths get "404 page not found".
//
// A path not in clean form (not rooted, or holding an empty segment before
// its end, a "." or a ".." segment, escaped or not) is answered before any
// matching: with 404 when its cleaned form would be served by a pattern
// route and it holds such a segment, so that no redirect turns one route
// into another (".../sessions//messages" is not ".../sessions/messages");
// otherwise with a 301 to the cleaned path, the query kept as sent. The
// cleaned path keeps a trailing slash the original had.
//
// Headers given with a route, or for a prefix that a path starts with, are
// set on every answer for that path before its handler runs (the handler
// may replace them), and on the router's own 301 and 404 answers for it
// (judged by the cleaned path).
class Router {
 public:
  void Handle(std::string pattern, Handler handler, HeaderList headers = {});
  // As Handle, for a route whose handler never blocks; NeverBlocks
  // then says so of the requests it serves.
  void HandleNonBlocking(std::string pattern, Handler handler, HeaderList headers = {});
  // Whether `r` is served by a route added with HandleNonBlocking, its path
  // already in clean form (ServerOptions::never_blocks).
  bool NeverBlocks(const Request& r) const;
  // Headers for every path that starts with `prefix` (a path ending in '/',
  // such as "/api/"), whether a route serves it or not.
  void SetHeadersUnder(std::string prefix, HeaderList headers);
  void Serve(ResponseWriter& w, Request& r) const;

 private:
  struct Route {
    // Literal segments as they are; captures as their name, with the
    // position marked in `captures`.
    std::vector<std::string> segments;
    std::vector<bool> captures;
    bool pattern = false;  // holds a capture
    std::string text;      // as given to Handle
    std::string path;      // of an exact route: its segments, each after a '/'
    Handler handler;
    HeaderList headers;
    bool never_blocks = false;
  };
  // Whether `segments` fit `route`; on a fit, `values` holds the captures.
  static bool Match(const Route& route, const std::vector<std::string>& segments,
                    std::vector<std::pair<std::string, std::string>>& values);
  // The route that serves `segments`, or nullptr.
  const Route* Find(const std::vector<std::string>& segments,
                    std::vector<std::pair<std::string, std::string>>& values) const;

  // The exact route that serves `path` when it is plainly clean (see
  // router.cc), or nullptr: the caller then takes the general way.
  const Route* FindPlainExact(std::string_view path) const;
  // Sets the headers of every prefix that the cleaned, escaped `path` starts with.
  void SetPrefixHeaders(ResponseWriter& w, std::string_view path) const;

  std::vector<Route> routes_;    // exact ones
  std::vector<Route> patterns_;  // in the order added
  std::vector<std::pair<std::string, HeaderList>> prefix_headers_;
};

// The router's answer to a path it does not know: 404, "404 page not found".
void NotFound(ResponseWriter& w);

}  // namespace platform::http

#endif  // PLATFORM_HTTP_ROUTER_H_
