// Who may call a route: an optional bearer token, and an allow-list of web
// origins for browsers on other sites.
//
// A guarded route, in this order:
// - A request with an Origin header that is not the route's own site
//   (Sec-Fetch-Site: same-origin, set by the browser) and not on the list
//   is refused with 403 and the forbidden body, before the handler runs and
//   so before its body is read.
// - A preflight (OPTIONS with Origin and Access-Control-Request-Method) from
//   an accepted origin is answered here with 204 and the CORS headers; it
//   needs no token, since browsers never send one with a preflight.
// - When a token is set, the request must carry "Authorization: Bearer
//   <token>" (the scheme in any case), compared in constant time; else 401
//   with WWW-Authenticate and the unauthorized body.
// - A request from a listed origin gets Access-Control-Allow-Origin echoing
//   that origin, on refusals as on answers, so that the page can read them.
// Every response to a request that sent an Origin varies by it. A request
// without an Origin header to a guard without a token passes untouched: not
// one header is added.
#ifndef PLATFORM_ACCESS_GUARD_H_
#define PLATFORM_ACCESS_GUARD_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/http/message.h"

namespace platform::http {

struct AccessRules {
  std::string token;                         // empty: no token is asked for
  std::vector<std::string> allowed_origins;  // as ParseOriginList gives them
  std::string allowed_methods = "GET, POST, DELETE";
  // The request headers a preflight allows.
  std::string allowed_headers = "Content-Type, Authorization";
  std::chrono::seconds preflight_max_age{600};
  // The refusals' bodies, sent as application/json.
  std::string unauthorized_body;
  std::string forbidden_body;
};

// Splits a comma-separated list of web origins ("https://school.example,
// http://localhost:8080"); blanks around entries and empty entries are
// skipped. Each entry must be http or https, a host (a name or a bracketed
// IPv6 address) and an optional port from 1 to 65535, with no user
// information, path, query or fragment (one trailing '/' is forgiven):
// nothing else can match an Origin header a browser sends. Each is kept as
// browsers send it: scheme and host lower-cased, the port without leading
// zeros and left out when it is the scheme's default (80, 443). Fails
// naming the first bad entry and why it can never match.
Result<std::vector<std::string>> ParseOriginList(std::string_view list);

class AccessGuard {
 public:
  explicit AccessGuard(AccessRules rules);

  // Applies the checks above. True: the caller goes on to serve the request
  // (any CORS headers are already set on `w`). False: `w` holds the whole
  // answer.
  bool Admit(ResponseWriter& w, const Request& r) const;

  // `inner` behind Admit. The handler keeps what it needs of the guard.
  Handler Guard(Handler inner) const;

 private:
  std::shared_ptr<const AccessRules> rules_;
};

}  // namespace platform::http

#endif  // PLATFORM_ACCESS_GUARD_H_
