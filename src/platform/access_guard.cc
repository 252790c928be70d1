/*
 * Decides from the Origin header and the bearer token whether a request may reach its handler, and
 * writes the answer itself when it may not. ParseOriginList brings configured origins into one
 * normal form, which Listed later compares by plain equality, so the rules must hold its output.
 * Admit and Guard both run Admitted, which checks the origin first, then answers a preflight, then
 * checks the token.
 */
#include "platform/access_guard.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <optional>
#include <string>
#include <utility>

#include <boost/beast/core/string.hpp>

namespace platform::http {

namespace {

// The result is a view into the same text as `s`, so it is valid only as long as that text is.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes above 0x7F may have as plain char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsNameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.';
}

bool IsBracketedChar(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) != 0 || c == ':' || c == '.';
}

struct HostPort {
  std::string_view host;
  std::string_view port;  // without its ':'; empty when none was given
  // Tells "host:" (true with an empty port, which NormalAuthority rejects) from "host" (false,
  // which is fine).
  bool has_port = false;
};

// Splits "host[:port]" (already lower-cased), or says why no browser can
// send it.
Result<HostPort> SplitAuthority(std::string_view authority) {
  if (authority.find_first_of("/?#") != std::string_view::npos) {
    return Fail("an origin has no path, query or fragment");
  }
  if (authority.find('@') != std::string_view::npos) {
    return Fail("an origin has no user information");
  }
  HostPort split{authority, {}, false};
  std::size_t colon = std::string_view::npos;
  // An IPv6 address has colons of its own, so the port's colon is accepted only right after the
  // ']'. In "[::1]:8080" the bracket closes at index 4 and the colon is at 5, giving host "[::1]"
  // and port "8080". A close at index 1 is the empty "[]".
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos || close == 1 ||
        !std::all_of(authority.begin() + 1, authority.begin() + close, IsBracketedChar)) {
      return Fail("the host is not a bracketed IPv6 address");
    }
    if (close + 1 < authority.size() && authority[close + 1] != ':') {
      return Fail("only a port may follow the host");
    }
    colon = close + 1 < authority.size() ? close + 1 : std::string_view::npos;
  } else {
    // The first colon splits, so "a:1:2" gives the port "1:2", which NormalAuthority turns down
    // because the number ends before the text does.
    colon = authority.find(':');
  }
  if (colon != std::string_view::npos) {
    split = HostPort{authority.substr(0, colon), authority.substr(colon + 1), true};
  }
  if (split.host.empty()) return Fail("the host is missing");
  if (!split.host.starts_with('[') &&
      !std::all_of(split.host.begin(), split.host.end(), IsNameChar)) {
    return Fail("the host may hold only letters, digits, '-' and '.'");
  }
  return split;
}

// "host[:port]" as a browser writes it in an Origin header: the port as a
// plain number, and left out when it is the scheme's default.
Result<std::string> NormalAuthority(std::string_view authority, unsigned default_port) {
  Result<HostPort> split = SplitAuthority(authority);
  if (!split) return std::unexpected(split.error());
  if (!split->has_port) return std::string(split->host);
  const std::string_view port = split->port;
  unsigned number = 0;
  // from_chars takes no sign or leading blank and reports overflow in `ec`; comparing `end` with
  // the end of the text rejects trailing characters such as "80x".
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
  if (ec != std::errc() || end != port.data() + port.size() || number < 1 || number > 65535) {
    return Fail("the port must be a number from 1 to 65535");
  }
  // Comparing numbers rather than text handles leading zeros: under https, "example.com:0443"
  // becomes "example.com", while under http it becomes "example.com:443".
  if (number == default_port) return std::string(split->host);
  return std::string(split->host) + ":" + std::to_string(number);
}

// "scheme://host[:port]" in the form browsers send, or why the entry can
// never be one.
Result<std::string> NormalOrigin(std::string_view entry) {
  if (entry.ends_with('/') && !entry.ends_with("://")) entry.remove_suffix(1);
  const std::string origin = Lower(entry);
  for (auto [scheme, default_port] : {std::pair<std::string_view, unsigned>{"http://", 80},
                                      std::pair<std::string_view, unsigned>{"https://", 443}}) {
    if (!origin.starts_with(scheme)) continue;
    Result<std::string> authority =
        NormalAuthority(std::string_view(origin).substr(scheme.size()), default_port);
    if (!authority) return std::unexpected(authority.error());
    return std::string(scheme) + *authority;
  }
  return Fail("the scheme must be http:// or https://");
}

// Takes as long for every token of the same length, whatever the bytes, so
// the time of a refusal does not tell how much of a guess was right.
bool ConstantTimeEquals(std::string_view given, std::string_view expected) {
  // Differences are only ORed in, so a length mismatch, which starts this at 1, can't be undone by
  // matching bytes. Being volatile, it is read and written on every pass, which keeps the loop
  // from being cut short.
  volatile unsigned char differ = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < given.size(); ++i) {
    // The loop runs over the given token, so the index wraps to stay inside a shorter `expected`;
    // the empty check avoids a modulo by zero.
    unsigned char want = expected.empty() ? 0 : expected[i % expected.size()];
    differ = differ | static_cast<unsigned char>(given[i] ^ want);
  }
  return differ == 0;
}

// The credentials of "Authorization: Bearer <token>", or nullopt.
std::optional<std::string_view> BearerToken(const Request& r) {
  std::optional<std::string_view> value = r.Header("Authorization");
  if (!value) return std::nullopt;
  std::string_view v = Trim(*value);
  constexpr std::string_view kScheme = "bearer";
  // The length test comes first because it makes reading the character after the scheme valid.
  // That character must be a blank, so "Bearerabc" is no match. As `v` is already trimmed, "Bearer
  // " shrinks to "Bearer" and yields nullopt, not an empty token.
  if (v.size() <= kScheme.size() || !boost::beast::iequals(v.substr(0, kScheme.size()), kScheme) ||
      (v[kScheme.size()] != ' ' && v[kScheme.size()] != '\t')) {
    return std::nullopt;
  }
  return Trim(v.substr(kScheme.size()));
}

void Refuse(ResponseWriter& w, unsigned status, const std::string& body) {
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body);
}

bool Listed(const AccessRules& rules, std::string_view origin) {
  // Only the header's side is lowered here; a list entry with capitals would never match.
  std::string lowered = Lower(origin);
  return std::find(rules.allowed_origins.begin(), rules.allowed_origins.end(), lowered) !=
         rules.allowed_origins.end();
}

bool Admitted(const AccessRules& rules, ResponseWriter& w, const Request& r) {
  std::optional<std::string_view> origin = r.Header("Origin");
  if (origin) {
    w.SetHeader("Vary", "Origin");
    // An absent Sec-Fetch-Site compares unequal, so a request without it has to be on the list.
    bool same_origin = r.Header("Sec-Fetch-Site") == "same-origin";
    bool listed = Listed(rules, *origin);
    if (!same_origin && !listed) {
      Refuse(w, 403, rules.forbidden_body);
      return false;
    }
    if (listed) w.SetHeader("Access-Control-Allow-Origin", *origin);
    if (r.method == "OPTIONS" && r.Header("Access-Control-Request-Method")) {
      // Needed again for a same-origin preflight that is not listed, which the line above the
      // branch passed over.
      w.SetHeader("Access-Control-Allow-Origin", *origin);
      w.SetHeader("Access-Control-Allow-Methods", rules.allowed_methods);
      w.SetHeader("Access-Control-Allow-Headers", rules.allowed_headers);
      w.SetHeader("Access-Control-Max-Age", std::to_string(rules.preflight_max_age.count()));
      w.WriteHeader(204);
      // False here means already answered, not refused: the handler must not run after the 204.
      return false;
    }
  }
  // An accepted origin does not stand in for the token; both checks must pass when a token is set.
  if (rules.token.empty()) return true;
  std::optional<std::string_view> given = BearerToken(r);
  if (given && ConstantTimeEquals(*given, rules.token)) return true;
  w.SetHeader("WWW-Authenticate", "Bearer");
  Refuse(w, 401, rules.unauthorized_body);
  return false;
}

}  // namespace

Result<std::vector<std::string>> ParseOriginList(std::string_view list) {
  std::vector<std::string> origins;
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    std::string_view entry = Trim(list.substr(0, comma));
    // The list must move on before the `continue` below, or an empty entry as in "a,,b" would loop
    // forever. Without a comma the whole rest was the entry, and the emptied list ends the loop.
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    Result<std::string> origin = NormalOrigin(entry);
    if (!origin) {
      return Fail("not a web origin (scheme://host[:port]): \"" + std::string(entry) +
                  "\": " + origin.error().message());
    }
    origins.push_back(std::move(*origin));
  }
  return origins;
}

AccessGuard::AccessGuard(AccessRules rules)
    : rules_(std::make_shared<const AccessRules>(std::move(rules))) {}

bool AccessGuard::Admit(ResponseWriter& w, const Request& r) const {
  return Admitted(*rules_, w, r);
}

Handler AccessGuard::Guard(Handler inner) const {
  // Captures the shared rules rather than `this`, so the handler still works after the guard is
  // destroyed.
  return [rules = rules_, guarded = std::move(inner)](ResponseWriter& w, Request& r) {
    if (Admitted(*rules, w, r)) guarded(w, r);
  };
}

}  // namespace platform::http
