// Copies the conversation store from an SQLite file into PostgreSQL, for a
// move from one machine to many instances.
//
// Rows keep their ids, and the identity behind history.id is moved past the
// largest id SQLite ever gave (its AUTOINCREMENT counter included), so new
// messages follow the copied ones. created_at and update_at, which SQLite
// keeps as UTC text, become the same instants.
//
// The copy is one transaction: it lands whole or not at all. It refuses a
// target that holds any row, so running it twice cannot duplicate anything;
// and it holds both tables locked against writers while it runs, so an
// instance already serving the target waits rather than writing in between.
#ifndef TOOLS_MIGRATE_H_
#define TOOLS_MIGRATE_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace noven::migrate {

struct Copied {
  std::int64_t messages = 0;
  std::int64_t summaries = 0;
};

// `sqlite_path` must name an existing file; `url` a postgres:// or
// postgresql:// URI. Error texts never hold the URI's password.
platform::Result<Copied> CopySqliteToPostgres(const std::string& sqlite_path, std::string_view url);

}  // namespace noven::migrate

#endif  // TOOLS_MIGRATE_H_
