#include "platform/pg_conninfo.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::pg {
namespace {

TEST(PgConninfoTest, OnlyThePostgresUriSchemesAreRecognised) {
  struct Case {
    std::string text;
    bool want;
  };
  const std::vector<Case> cases = {
      {"postgres://h/db", true},
      {"postgresql:///db?host=/run/postgresql", true},
      {"postgresql://", true},
      {"POSTGRES://h/db", false},  // libpq compares the prefix case-sensitively
      {"postgres:/h/db", false},
      {"host=h dbname=db", false},
      {"mysql://h/db", false},
      {"", false},
      {" postgres://h/db", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsPostgresUri(c.text), c.want) << c.text;
  }
}

TEST(PgConninfoTest, RedactorRemovesEverySpellingOfThePassword) {
  struct Case {
    const char* name;
    std::string conninfo;
    std::string text;  // a message that echoes the secret
    std::string want;
  };
  const std::vector<Case> cases = {
      {"user information, raw", "postgres://u:s3cret@h/db", "bad URI \"postgres://u:s3cret@h/db\"",
       "bad URI \"postgres://u:xxxxx@h/db\""},
      {"user information, percent-encoded, echoed decoded", "postgres://u:a%40b%2Fc@h/db",
       "password a@b/c refused", "password xxxxx refused"},
      {"user information, percent-encoded, echoed raw", "postgres://u:a%40b@h/db",
       "token \"a%40b\"", "token \"xxxxx\""},
      {"password parameter", "postgresql:///db?host=/tmp&password=p%26q&user=u",
       "seen p&q and p%26q", "seen xxxxx and xxxxx"},
      {"password that holds '?', as libpq reads it", "postgres://u:a?b@h/db", "a?b", "xxxxx"},
      {"invalid escape kept as written", "postgres://u:x%zzy@h/db", "invalid \"x%zzy\"",
       "invalid \"xxxxx\""},
      {"keyword=value form", "host=h password=kv-secret dbname=d", "password=kv-secret",
       "password=xxxxx"},
      {"every occurrence", "postgres://u:pw@h/db", "pw pw pw", "xxxxx xxxxx xxxxx"},
      {"no password: text unchanged", "postgres://u@h/db?sslmode=require", "user u at h",
       "user u at h"},
      {"empty password: text unchanged", "postgres://u:@h/db", "u: at h", "u: at h"},
      {"a slash ends the authority before any '@'", "postgres://h/db@x:y", "db@x:y", "db@x:y"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Redactor(c.conninfo)(c.text), c.want);
  }
}

TEST(PgConninfoTest, RedactedUriHidesPasswordsAndKeepsTheRest) {
  struct Case {
    std::string uri;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"postgres://u:pw@db.example:5433/noven?sslmode=verify-full",
       "postgres://u:xxxxx@db.example:5433/noven?sslmode=verify-full"},
      {"postgresql:///noven?host=/run/postgresql&password=pw&user=u",
       "postgresql:///noven?host=/run/postgresql&password=xxxxx&user=u"},
      {"postgresql://u:a?password=b@h/db?password=c", "postgresql://u:xxxxx@h/db?password=xxxxx"},
      {"postgres://u@h/db", "postgres://u@h/db"},
      {"postgres://h/db", "postgres://h/db"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RedactedUri(c.uri), c.want) << c.uri;
  }
}

}  // namespace
}  // namespace platform::pg
