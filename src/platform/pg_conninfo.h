// PostgreSQL connection strings and the secrets inside them. Nothing that
// libpq says about a connection string or a connection may reach a log or a
// screen with the password in it: texts go through a Redactor built from the
// string first. Only the URI forms (postgres:// and postgresql://) are
// recognised as ours; libpq's keyword=value form is read for its secrets
// too, so that a mistaken value is still redacted.
#ifndef PLATFORM_PG_CONNINFO_H_
#define PLATFORM_PG_CONNINFO_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::pg {

// What replaces a secret.
inline constexpr std::string_view kRedacted = "xxxxx";

// True when `text` starts with "postgres://" or "postgresql://", compared as
// libpq compares them (case-sensitive).
bool IsPostgresUri(std::string_view text);

// Why libpq would read a URI's user information other than its writer
// meant, or nothing when it reads it as written. The URI's user
// information is taken to run to its last '@'; an '@' or '/' inside it, or
// a '%' not followed by two hexadecimal digits, makes libpq split it
// elsewhere or refuse it, echoing pieces of the password. The text names no
// part of the URI.
std::optional<std::string> UserInfoProblem(std::string_view uri);

// Removes the passwords of one connection string from any text.
class Redactor {
 public:
  // Collects every spelling of the password that could be echoed: as
  // written in the URI's user information (as libpq splits it, and up to
  // the URI's last '@') or its password= parameter, percent-decoded, and as
  // libpq reads it.
  explicit Redactor(std::string_view conninfo);

  // `text` with each occurrence of a secret replaced by kRedacted.
  std::string operator()(std::string_view text) const;

 private:
  std::vector<std::string> secrets_;  // longest first, none empty
};

// A URI fit to print: the password in the user information and in a
// password= parameter replaced by kRedacted, all else as given.
std::string RedactedUri(std::string_view uri);

}  // namespace platform::pg

#endif  // PLATFORM_PG_CONNINFO_H_
