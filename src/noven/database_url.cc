/*
 * Tests the URL as empty, then as PostgreSQL, and refuses the rest with a message that quotes at
 * most a scheme.
 */
#include "noven/database_url.h"

#include <optional>
#include <string>

#include "platform/pg_conninfo.h"

namespace noven {

namespace {

// The scheme, when `url` starts like a URI ("name://"); empty otherwise.
std::string_view SchemeOf(std::string_view url) {
  const std::size_t end = url.find("://");
  if (end == std::string_view::npos || end == 0) return {};
  for (char c : url.substr(0, end)) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!allowed) return {};
  }
  return url.substr(0, end);
}

}  // namespace

platform::Result<StoreKind> StoreKindForUrl(std::string_view url) {
  if (url.empty()) return StoreKind::kSqlite;
  if (platform::pg::IsPostgresUri(url)) {
    if (std::optional<std::string> problem = platform::pg::UserInfoProblem(url)) {
      return platform::Fail("The NOVEN_DATABASE_URL is refused: " + *problem);
    }
    return StoreKind::kPostgres;
  }
  std::string text =
      "The NOVEN_DATABASE_URL is neither empty nor a postgres:// or postgresql:// URI";
  if (std::string_view scheme = SchemeOf(url); !scheme.empty()) {
    text += ": the scheme is " + std::string(scheme) + "://";
  }
  return platform::Fail(std::move(text));
}

}  // namespace noven
