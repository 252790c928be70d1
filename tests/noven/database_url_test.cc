#include "noven/database_url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "noven/postgres_store.h"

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

// What a message shows of `password`: its first piece of three or more
// characters found in `message`, or nothing.
std::string ShownPiece(const std::string& message, const std::string& password) {
  for (std::size_t begin = 0; begin + 3 <= password.size(); ++begin) {
    const std::string piece = password.substr(begin, 3);
    if (message.find(piece) != std::string::npos) return piece;
  }
  return {};
}

// Passwords with characters that belong percent-encoded, written as an
// operator might paste them. The service's own checks and an attempt to
// connect (to a port where nothing listens) must not show any piece of
// them, whether the URL is refused or libpq reads it as meant.
TEST(DatabaseUrlTest, NoMessageShowsAnyPieceOfAPassword) {
  struct Case {
    std::string password;
    std::string url;
    bool refused;  // by StoreKindForUrl, before any connection
  };
  const std::vector<Case> cases = {
      {"p@ss/w#rd", "postgres://u:p@ss/w#rd@127.0.0.1:1/db", true},
      {"Zx?9/kQ", "postgres://u:Zx?9/kQ@127.0.0.1:1/db", true},
      {"aB/cD1e", "postgresql://u:aB/cD1e@127.0.0.1:1/db?sslmode=disable", true},
      {"q#7@Lm", "postgres://u:q#7@Lm@127.0.0.1:1/db", true},
      {"50%offZ", "postgres://u:50%offZ@127.0.0.1:1/db", true},
      {"Qab%4", "postgres://u:Qab%4@127.0.0.1:1/db", true},
      {"s3cr:et/x", "postgres://u:s3cr:et/x@127.0.0.1:1/db", true},
      {"Kz@9%", "postgres://me@school:Kz@9%@127.0.0.1:1/db", true},
      // libpq reads these as written.
      {"Zx?9kQ", "postgres://u:Zx?9kQ@127.0.0.1:1/db", false},
      {"Kx#9mQ", "postgres://u:Kx#9mQ@127.0.0.1:1/db", false},
      {"p@ss/w#rd", "postgres://u:p%40ss%2Fw%23rd@127.0.0.1:1/db", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::vector<std::string> messages;
    auto kind = StoreKindForUrl(c.url);
    EXPECT_EQ(!kind, c.refused) << (kind ? "accepted" : kind.error().message());
    if (!kind) {
      messages.push_back(kind.error().message());
      EXPECT_TRUE(messages.back().starts_with("The NOVEN_DATABASE_URL is refused: "))
          << messages.back();
    }
    auto store = PostgresStore::Open(c.url);
    ASSERT_FALSE(store.has_value()) << "nothing listens on port 1";
    messages.push_back(store.error().message());
    for (const std::string& message : messages) {
      EXPECT_EQ(ShownPiece(message, c.password), "") << message;
    }
  }
}

}  // namespace
}  // namespace noven
