// Which store NOVEN_DATABASE_URL asks for. Empty means the SQLite file in
// data/; a postgres:// or postgresql:// URI (any form libpq reads: a Unix
// socket host, sslmode and other parameters) means PostgreSQL. Anything else
// is refused, with a text that names at most the URL's scheme, so that no
// password is ever echoed; so is a URI whose password libpq would split
// elsewhere than its writer meant (see platform::pg::UserInfoProblem).
#ifndef NOVEN_DATABASE_URL_H_
#define NOVEN_DATABASE_URL_H_

#include <string_view>

#include "platform/error.h"

namespace noven {

enum class StoreKind { kSqlite, kPostgres };

platform::Result<StoreKind> StoreKindForUrl(std::string_view url);

}  // namespace noven

#endif  // NOVEN_DATABASE_URL_H_
