#include "platform/pg_conninfo.h"

#include <gtest/gtest.h>

#include <optional>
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
      {"unencoded '@' and '/': the password as meant, up to the last '@'",
       "postgres://u:p@ss/w#rd@h/db", "seen \"p@ss/w#rd\"", "seen \"xxxxx\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Redactor(c.conninfo)(c.text), c.want);
  }
}

TEST(PgConninfoTest, UserInfoThatLibpqWouldSplitElsewhereIsAProblem) {
  struct Case {
    std::string uri;
    bool problem;
  };
  const std::vector<Case> cases = {
      {"postgres://u:pw@h/db", false},
      {"postgres://u:p%40ss%2Fw%23rd%25@h/db", false},
      {"postgres://u:a?b#c@h:5432/db?sslmode=require", false},
      {"postgresql:///db?host=/run/postgresql&user=u", false},
      {"postgres://u@h/db", false},
      {"postgres://h/db", false},
      {"host=h password=a@b/c", false},  // not a URI: libpq splits on spaces
      {"postgres://u:p@ss@h/db", true},
      {"postgres://u:p/ss@h/db", true},
      {"postgres://u:p@ss/w#rd@h/db", true},
      {"postgres://me@school:pw@h/db", true},
      {"postgres://u:50%off@h/db", true},
      {"postgres://u:ab%4@h/db", true},
      {"postgres://u:ab%@h/db", true},
      {"postgres://h/db?application_name=a@b", true},  // '@' after the host
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    const std::optional<std::string> problem = UserInfoProblem(c.uri);
    EXPECT_EQ(problem.has_value(), c.problem);
    if (problem) {
      EXPECT_TRUE(problem->ends_with("must be percent-encoded (%40, %2F, %25)")) << *problem;
    }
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
