#include "noven/database_url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace noven {
namespace {

TEST(DatabaseUrlTest, EmptyIsSqlitePostgresUrisArePostgresTheRestIsRefused) {
  const std::string refused =
      "The NOVEN_DATABASE_URL is neither empty nor a postgres:// or postgresql:// URI";
  struct Case {
    std::string url;
    std::string want;  // "sqlite", "postgres" or the error
  };
  const std::vector<Case> cases = {
      {"", "sqlite"},
      {"postgres://u:pw@db:5432/noven?sslmode=require", "postgres"},
      {"postgresql:///noven?host=/run/postgresql", "postgres"},
      {"postgresql://%2Frun%2Fpostgresql/noven", "postgres"},
      {"mysql://u:pw@db/noven", refused + ": the scheme is mysql://"},
      {"Postgres://u:pw@db/noven", refused + ": the scheme is Postgres://"},
      {"host=db password=pw dbname=noven", refused},
      {"data/noven.db", refused},
      {" postgres://db/noven", refused},
      {"p@ss://x", refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto kind = StoreKindForUrl(c.url);
    const std::string got = !kind                         ? kind.error().message()
                            : *kind == StoreKind::kSqlite ? "sqlite"
                                                          : "postgres";
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace noven
