/*
 * Tests the copy of a SQLite store into PostgreSQL, first by calling CopySqliteToPostgres and
 * finally by running the built command-line tool. The fixture gives each test a SQLite file in its
 * own temporary directory and a PgSchema as the target. FillSource seeds the file, and TargetRows
 * turns the target's two tables into text lines that can be compared whole. Where it matters that
 * the copy is usable, a test opens it through PostgresStore and saves another message. With no
 * test database URL the fixture skips its tests.
 */
#include "tools/migrate.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "noven/postgres_store.h"
#include "platform/sqlite_pool.h"
#include "support/pg_test_db.h"
#include "support/temp_dir.h"

namespace noven::migrate {
namespace {

using noven_test::PgSchema;
using noven_test::TempDir;
using noven_test::TestDatabaseUrl;

// The SQLite tables as the service creates them.
constexpr const char* kSqliteSchema[] = {
    "CREATE TABLE history (id INTEGER PRIMARY KEY AUTOINCREMENT, session_id TEXT NOT NULL, "
    "role TEXT NOT NULL, content TEXT NOT NULL, created_at DATETIME DEFAULT CURRENT_TIMESTAMP)",
    "CREATE TABLE session_summary (session_id TEXT PRIMARY KEY, summary_text TEXT NOT NULL, "
    "until_id INTEGER NOT NULL, update_at DATETIME DEFAULT CURRENT_TIMESTAMP)",
};

// Runs SQL with text parameters on the SQLite file at `path`.
void Sqlite(const std::string& path, const std::string& sql,
            const std::vector<std::string>& params = {}) {
  // Pool, connection and statement are local to one call, so each call opens the file anew. Any
  // failure throws, which ends the test at the broken seed instead of at a puzzling comparison
  // later.
  auto pool = platform::sqlite::Pool::Create(path);
  if (!pool) throw std::runtime_error(pool.error().message());
  auto conn = (*pool)->Acquire();
  if (!conn) throw std::runtime_error(conn.error().message());
  auto stmt = platform::sqlite::Statement::Prepare(*conn, sql);
  if (!stmt) throw std::runtime_error(sql + ": " + stmt.error().message());
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1, so params[0] fills the first "?".
    if (!stmt->BindText(static_cast<int>(i + 1), params[i])) throw std::runtime_error("bind");
  }
  // Steps until no row is left and discards what comes back; an INSERT or DELETE takes effect only
  // when stepped.
  while (true) {
    auto row = stmt->Step();
    if (!row) throw std::runtime_error(sql + ": " + row.error().message());
    if (!*row) return;
  }
}

class MigrateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so the tests can use
    // schema_ without a null check.
    if (TestDatabaseUrl().empty()) GTEST_SKIP() << "NOVEN_TEST_DATABASE_URL is unset; run ctest";
    schema_ = std::make_unique<PgSchema>(TestDatabaseUrl());
    for (const char* sql : kSqliteSchema) Sqlite(source_, sql);
  }

  // Three messages with ids 1, 2 and 4 (3 was deleted, and so was 5, which
  // leaves SQLite's counter at 5), the first with a NUL and invalid UTF-8,
  // the last with no time; and two summaries.
  void FillSource() {
    // The length is explicit because a plain C string would end at the NUL: 3 letters, the NUL, 3
    // letters and 0xff make 8 bytes.
    const std::string odd("nul\0and\xff", 8);
    Sqlite(source_,
           "INSERT INTO history (id, session_id, role, content, created_at) VALUES "
           "(1, 'alice', 'user', ?, '2024-02-29 23:59:58'), "
           "(2, 'alice', 'assistant', 'a1', '2024-03-01 00:00:01'), "
           "(3, 'bob', 'user', 'gone', '2024-03-01 00:00:02'), "
           "(4, 'bob', 'user', 'q1', NULL), (5, 'bob', 'user', 'gone too', NULL)",
           {odd});
    // Deleting the last row makes the highest id (4) differ from the counter (5). A copy that
    // continued from the highest id would hand out 5 next, one that continues from the counter
    // hands out 6.
    Sqlite(source_, "DELETE FROM history WHERE id IN (3, 5)");
    Sqlite(source_,
           "INSERT INTO session_summary VALUES ('alice', 'alice so far', 2, "
           "'2024-03-01 00:00:05'), ('bob', ?, 4, NULL)",
           {std::string("s\0b", 3)});
  }

  std::vector<std::string> TargetRows() {
    // Content is shown in hex so that a NUL or invalid UTF-8 can be compared as text. Times are
    // rendered in UTC, whatever the connection's time zone, and a null time becomes "-", since
    // joining a null with || would make the whole line null. The "h" and "s" prefixes sort
    // messages before summaries.
    return schema_->Sql(
        "SELECT 'h ' || id || ' ' || session_id || ' ' || role || ' ' || encode(content, 'hex') "
        "|| ' ' || coalesce(to_char(created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS'), "
        "'-') FROM history UNION ALL SELECT 's ' || session_id || ' ' || "
        "encode(summary_text, 'hex') || ' ' || until_id || ' ' || "
        "coalesce(to_char(update_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS'), '-') FROM "
        "session_summary ORDER BY 1");
  }

  TempDir dir_;
  // Initialized from dir_, which must therefore stay declared above it.
  std::string source_ = dir_.Child("noven.db");
  std::unique_ptr<PgSchema> schema_;
};

TEST_F(MigrateTest, CopiesEveryRowWithItsIdBytesAndTime) {
  FillSource();
  auto copied = CopySqliteToPostgres(source_, schema_->url());
  ASSERT_TRUE(copied.has_value()) << copied.error().message();
  EXPECT_EQ(copied->messages, 3);
  EXPECT_EQ(copied->summaries, 2);
  EXPECT_EQ(TargetRows(), (std::vector<std::string>{
                              "h 1 alice user 6e756c00616e64ff 2024-02-29 23:59:58",
                              "h 2 alice assistant 6131 2024-03-01 00:00:01",
                              "h 4 bob user 7131 -",
                              "s alice 616c69636520736f20666172 2 2024-03-01 00:00:05",
                              "s bob 730062 4 -",
                          }));

  // The store reads the copy, and new ids follow SQLite's counter.
  auto store = PostgresStore::Open(schema_->url());
  ASSERT_TRUE(store.has_value()) << store.error().message();
  ASSERT_TRUE((*store)->SaveMessage("bob", "assistant", "a1").has_value());
  auto bob = (*store)->LoadMessagesWithID("bob");
  ASSERT_TRUE(bob.has_value()) << bob.error().message();
  // The saved message gets 6, not 5: the id of a deleted message is not given out again.
  EXPECT_EQ(*bob, (std::vector<StoredMessage>{{4, "user", "q1"}, {6, "assistant", "a1"}}));
  auto alice = (*store)->LoadMessagesWithID("alice");
  ASSERT_TRUE(alice.has_value()) << alice.error().message();
  ASSERT_EQ(alice->size(), 2u);
  EXPECT_EQ((*alice)[0].Content, std::string("nul\0and\xff", 8));
  (*store)->Close();
}

TEST_F(MigrateTest, EmptySourceCopiesNothingAndLeavesIdsAtOne) {
  auto copied = CopySqliteToPostgres(source_, schema_->url());
  ASSERT_TRUE(copied.has_value()) << copied.error().message();
  // Tables without rows are a successful copy with zero counts, not an error.
  EXPECT_EQ(copied->messages + copied->summaries, 0);
  auto store = PostgresStore::Open(schema_->url());
  ASSERT_TRUE(store.has_value()) << store.error().message();
  ASSERT_TRUE((*store)->SaveMessage("s", "user", "first").has_value());
  // The source never issued an id, so the target's numbering must still start at 1.
  EXPECT_EQ(schema_->Sql("SELECT id::text FROM history"), std::vector<std::string>{"1"});
  (*store)->Close();
}

TEST_F(MigrateTest, RefusesATargetThatHoldsRowsAndChangesNothing) {
  FillSource();
  ASSERT_TRUE(CopySqliteToPostgres(source_, schema_->url()).has_value());
  // Taken after the first copy, so the refused one can be shown to have added, changed or removed
  // no row.
  const std::vector<std::string> before = TargetRows();

  auto again = CopySqliteToPostgres(source_, schema_->url());
  ASSERT_FALSE(again.has_value()) << "a second copy must be refused";
  EXPECT_EQ(again.error().message(),
            "The target database already holds 3 messages and 2 summaries; noven-migrate copies "
            "only into an empty store, so nothing was copied");
  EXPECT_EQ(TargetRows(), before);

  // Leaves 0 messages and 2 summaries, so a check that looked at history alone would let this copy
  // through.
  schema_->Sql("DELETE FROM history");  // a summary alone is enough to refuse
  auto summaries_only = CopySqliteToPostgres(source_, schema_->url());
  ASSERT_FALSE(summaries_only.has_value());
  EXPECT_NE(summaries_only.error().message().find("0 messages and 2 summaries"), std::string::npos);
}

TEST_F(MigrateTest, FailuresSayWhyAndLeaveTheTargetEmpty) {
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string source;
    std::string url;  // "" means the test schema
    std::string want;
  };
  const std::string missing = dir_.Child("missing.db");
  const std::string junk = dir_.Child("junk.db");
  // Order matters, as the cases share source_ and the schema: the last one adds a bad row to
  // source_, and it would still be there for any case placed after it. The junk file is 4096 bytes
  // of "x", which lacks SQLite's file header and so gives error 26.
  const std::vector<Case> cases = {
      {"missing source", [] {}, missing, "",
       "The SQLite database " + missing + " doesn't exist or isn't a file"},
      {"source is a directory", [] {}, dir_.path(), "",
       "The SQLite database " + dir_.path() + " doesn't exist or isn't a file"},
      {"source is not a database", [&] { noven_test::WriteFile(junk, std::string(4096, 'x')); },
       junk, "", "reading SQLite: file is not a database (26)"},
      {"target is not a URI", [] {}, source_, "host=/tmp password=pw",
       "The target isn't a postgres:// or postgresql:// URI"},
      {"unparsable time",
       [&] {
         // SQLite stores this text unchecked, so the failure comes only when PostgreSQL parses it.
         // No id is given and the table is still unused, so the row gets id 1, the number in the
         // expected message.
         Sqlite(source_,
                "INSERT INTO history (session_id, role, content, created_at) VALUES "
                "('s', 'user', 'q', 'yesterday-ish')");
       },
       source_, "",
       "copying message 1: ERROR: invalid input syntax for type timestamp: \"yesterday-ish\" "
       "(SQLSTATE 22007)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    auto copied = CopySqliteToPostgres(c.source, c.url.empty() ? schema_->url() : c.url);
    ASSERT_FALSE(copied.has_value());
    EXPECT_EQ(copied.error().message(), c.want);
  }
  // One check after the loop covers every case, including the one that fails while a message is
  // being copied.
  EXPECT_EQ(schema_->Sql("SELECT count(*)::text FROM history"), std::vector<std::string>{"0"});
}

// Runs the real tool; returns its exit status and what it printed.
std::pair<int, std::string> RunTool(const std::string& env, const std::string& args) {
  // The shell runs this line, so env may hold a "cd ... &&" as well as assignments.
  // NOVEN_MIGRATE_BINARY has to be a string literal, as it is joined to its neighbours at compile
  // time, and 2>&1 brings error messages into the captured text.
  const std::string command = env + " " NOVEN_MIGRATE_BINARY " " + args + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return {-1, "popen failed"};
  std::string out;
  char buf[512];
  // Reads to end of file before pclose waits for the tool, so long output can't leave it blocked
  // on a full pipe.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) out.append(buf, n);
  const int status = ::pclose(pipe);
  // A tool ended by a signal yields -1, which matches none of the expected statuses.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST_F(MigrateTest, ToolReportsTheCopyWithoutThePassword) {
  FillSource();
  const std::string password = "pw-7Hq!secret";  // tests/pg/cluster gives it to noven_pw
  const std::string url = noven_test::WithParam(
      noven_test::WithParam(schema_->url(), "user", "noven_pw"), "password", password);
  // The URL is in single quotes to keep the shell from acting on characters such as "&" and "!".
  auto [status, out] = RunTool("NOVEN_DATABASE_URL='" + url + "'", "-from " + source_);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("Copied 3 messages and 2 summaries from " + source_ + " into postgresql:"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("password=xxxxx"), std::string::npos) << out;

  struct Case {
    const char* name;
    std::string env;
    std::string args;
    int want_status;
    std::string want_part;
  };
  // "again" relies on the successful run above having filled the target. An empty assignment
  // stands for no target, overriding any inherited value. The default-source case runs in dir_,
  // which holds noven.db but no data/noven.db. Failed copies exit with 1, a bad option with 2.
  const std::vector<Case> cases = {
      {"again", "NOVEN_DATABASE_URL='" + url + "'", "-from " + source_, 1,
       "noven-migrate: The target database already holds 3 messages"},
      {"no target", "NOVEN_DATABASE_URL=", "-from " + source_, 1,
       "noven-migrate: set NOVEN_DATABASE_URL to the postgres:// or postgresql:// URI"},
      {"default source is data/noven.db, relative to where it runs",
       "cd " + dir_.path() + " && NOVEN_DATABASE_URL='" + url + "'", "", 1,
       "The SQLite database data/noven.db doesn't exist"},
      {"unknown option", "NOVEN_DATABASE_URL='" + url + "'", "-to x", 2, "-to"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [got_status, got_out] = RunTool(c.env, c.args);
    EXPECT_EQ(got_status, c.want_status) << got_out;
    EXPECT_NE(got_out.find(c.want_part), std::string::npos) << got_out;
    // Looks for the part before the "!", which would still match if the password were printed with
    // that character percent-encoded.
    EXPECT_EQ(got_out.find("7Hq"), std::string::npos) << "password shown: " << got_out;
  }
}

}  // namespace
}  // namespace noven::migrate
