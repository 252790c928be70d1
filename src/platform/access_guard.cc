#include "platform/access_guard.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <utility>

#include <boost/beast/core/string.hpp>

namespace platform::http {

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool IsHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '[' ||
         c == ']' || c == ':';
}

// "scheme://host[:port]" in the form browsers send, or nullopt.
std::optional<std::string> NormalOrigin(std::string_view entry) {
  if (entry.ends_with('/')) entry.remove_suffix(1);
  std::string origin = Lower(entry);
  std::string_view rest;
  if (origin.starts_with("http://")) {
    rest = std::string_view(origin).substr(7);
  } else if (origin.starts_with("https://")) {
    rest = std::string_view(origin).substr(8);
  } else {
    return std::nullopt;
  }
  if (rest.empty() || rest.front() == ':' || !std::all_of(rest.begin(), rest.end(), IsHostChar)) {
    return std::nullopt;
  }
  return origin;
}

// Takes as long for every token of the same length, whatever the bytes, so
// the time of a refusal does not tell how much of a guess was right.
bool ConstantTimeEquals(std::string_view given, std::string_view expected) {
  volatile unsigned char differ = given.size() == expected.size() ? 0 : 1;
  for (std::size_t i = 0; i < given.size(); ++i) {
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
  std::string lowered = Lower(origin);
  return std::find(rules.allowed_origins.begin(), rules.allowed_origins.end(), lowered) !=
         rules.allowed_origins.end();
}

bool Admitted(const AccessRules& rules, ResponseWriter& w, const Request& r) {
  std::optional<std::string_view> origin = r.Header("Origin");
  if (origin) {
    w.SetHeader("Vary", "Origin");
    bool same_origin = r.Header("Sec-Fetch-Site") == "same-origin";
    bool listed = Listed(rules, *origin);
    if (!same_origin && !listed) {
      Refuse(w, 403, rules.forbidden_body);
      return false;
    }
    if (listed) w.SetHeader("Access-Control-Allow-Origin", *origin);
    if (r.method == "OPTIONS" && r.Header("Access-Control-Request-Method")) {
      w.SetHeader("Access-Control-Allow-Origin", *origin);
      w.SetHeader("Access-Control-Allow-Methods", rules.allowed_methods);
      w.SetHeader("Access-Control-Allow-Headers", rules.allowed_headers);
      w.SetHeader("Access-Control-Max-Age", std::to_string(rules.preflight_max_age.count()));
      w.WriteHeader(204);
      return false;
    }
  }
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
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    std::optional<std::string> origin = NormalOrigin(entry);
    if (!origin) {
      return Fail("not a web origin (scheme://host[:port]): \"" + std::string(entry) + "\"");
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
  return [rules = rules_, guarded = std::move(inner)](ResponseWriter& w, Request& r) {
    if (Admitted(*rules, w, r)) guarded(w, r);
  };
}

}  // namespace platform::http
