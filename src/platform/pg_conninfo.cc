#include "platform/pg_conninfo.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <optional>
#include <utility>

namespace platform::pg {

namespace {

constexpr std::string_view kSchemes[] = {"postgresql://", "postgres://"};
constexpr std::string_view kPasswordParam = "password=";

struct Span {
  std::size_t begin;
  std::size_t end;
};

std::size_t SchemeLength(std::string_view text) {
  for (std::string_view scheme : kSchemes) {
    if (text.starts_with(scheme)) return scheme.size();
  }
  return 0;
}

// The password of "scheme://user:password@host", found the way libpq finds
// it: the user information ends at the first '@' that comes before any '/',
// and the password starts after its first ':'.
std::optional<Span> UserInfoPassword(std::string_view uri) {
  const std::size_t start = SchemeLength(uri);
  if (start == 0) return std::nullopt;
  const std::size_t at = uri.find_first_of("@/", start);
  if (at == std::string_view::npos || uri[at] != '@') return std::nullopt;
  const std::size_t colon = uri.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::nullopt;
  return Span{colon + 1, at};
}

// The password as its writer meant it, whatever libpq makes of it: after
// the first ':' of everything up to the URI's last '@'. An '@', '/' or '%'
// left unencoded in a password moves libpq's split, so that its pieces
// would otherwise be echoed as a host, a port or a database name.
std::optional<Span> MeantPassword(std::string_view uri) {
  const std::size_t start = SchemeLength(uri);
  if (start == 0) return std::nullopt;
  const std::size_t at = uri.rfind('@');
  if (at == std::string_view::npos || at < start) return std::nullopt;
  const std::size_t colon = uri.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::nullopt;
  return Span{colon + 1, at};
}

bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Every value of a password= parameter, in a URI's query or in the
// keyword=value form (where it ends at white space instead of '&').
std::vector<Span> PasswordParams(std::string_view text) {
  std::vector<Span> spans;
  const bool uri = SchemeLength(text) != 0;
  for (std::size_t pos = text.find(kPasswordParam); pos != std::string_view::npos;
       pos = text.find(kPasswordParam, pos + 1)) {
    const char before = pos == 0 ? ' ' : text[pos - 1];
    const bool starts_param = uri ? (before == '?' || before == '&')
                                  : std::isspace(static_cast<unsigned char>(before)) != 0;
    if (!starts_param) continue;
    const std::size_t begin = pos + kPasswordParam.size();
    std::size_t end = begin;
    while (end < text.size() &&
           (uri ? text[end] != '&' : !std::isspace(static_cast<unsigned char>(text[end])))) {
      ++end;
    }
    spans.push_back(Span{begin, end});
  }
  return spans;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Invalid escapes are kept as written, as they would be echoed.
std::string PercentDecoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = HexValue(text[i + 1]);
      const int low = HexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// The password as libpq reads it; nothing when the string does not parse
// (its error then holds no more than the raw spellings cover).
std::optional<std::string> ParsedPassword(std::string_view conninfo) {
  const std::string text(conninfo);
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(text.c_str(), &error);
  PQfreemem(error);
  if (options == nullptr) return std::nullopt;
  std::optional<std::string> password;
  for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (std::string_view(option->keyword) == "password" && option->val != nullptr) {
      password = option->val;
    }
  }
  PQconninfoFree(options);
  return password;
}

}  // namespace

bool IsPostgresUri(std::string_view text) { return SchemeLength(text) != 0; }

std::optional<std::string> UserInfoProblem(std::string_view uri) {
  const std::size_t start = SchemeLength(uri);
  const std::size_t at = uri.rfind('@');
  if (start == 0 || at == std::string_view::npos || at < start) return std::nullopt;
  const std::string_view userinfo = uri.substr(start, at - start);
  bool unreadable = userinfo.find_first_of("@/") != std::string_view::npos;
  for (std::size_t i = userinfo.find('%'); !unreadable && i != std::string_view::npos;
       i = userinfo.find('%', i + 1)) {
    unreadable = i + 2 >= userinfo.size() || !IsHex(userinfo[i + 1]) || !IsHex(userinfo[i + 2]);
  }
  if (!unreadable) return std::nullopt;
  return "the URI cannot be read as written: an '@', '/' or '%' in the user name or password, "
         "or an '@' after the host, must be percent-encoded (%40, %2F, %25)";
}

Redactor::Redactor(std::string_view conninfo) {
  std::vector<Span> spans = PasswordParams(conninfo);
  if (std::optional<Span> user = UserInfoPassword(conninfo)) spans.push_back(*user);
  if (std::optional<Span> meant = MeantPassword(conninfo)) spans.push_back(*meant);
  for (const Span& span : spans) {
    const std::string_view raw = conninfo.substr(span.begin, span.end - span.begin);
    secrets_.emplace_back(raw);
    secrets_.push_back(PercentDecoded(raw));
  }
  if (std::optional<std::string> parsed = ParsedPassword(conninfo)) {
    secrets_.push_back(std::move(*parsed));
  }
  std::erase_if(secrets_, [](const std::string& s) { return s.empty(); });
  // Longest first, so that a secret holding another is replaced whole.
  std::sort(secrets_.begin(), secrets_.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  secrets_.erase(std::unique(secrets_.begin(), secrets_.end()), secrets_.end());
}

std::string Redactor::operator()(std::string_view text) const {
  std::string out(text);
  for (const std::string& secret : secrets_) {
    for (std::size_t pos = out.find(secret); pos != std::string::npos;
         pos = out.find(secret, pos + kRedacted.size())) {
      out.replace(pos, secret.size(), kRedacted);
    }
  }
  return out;
}

std::string RedactedUri(std::string_view uri) {
  if (!IsPostgresUri(uri)) return Redactor(uri)(uri);
  std::vector<Span> spans = PasswordParams(uri);
  if (std::optional<Span> user = UserInfoPassword(uri)) {
    // A "?password=" inside the user information is part of the password.
    std::erase_if(spans, [&](const Span& s) { return s.begin <= user->end; });
    spans.push_back(*user);
  }
  // Replaced from the back so that earlier positions stay valid.
  std::sort(spans.begin(), spans.end(),
            [](const Span& a, const Span& b) { return a.begin > b.begin; });
  std::string out(uri);
  for (const Span& span : spans) out.replace(span.begin, span.end - span.begin, kRedacted);
  return out;
}

}  // namespace platform::pg
