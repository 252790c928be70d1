#include "noven/sqlite_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace noven {
namespace {

namespace fs = std::filesystem;
using noven_test::ScopedCwd;
using noven_test::TempDir;
using platform::Result;
using platform::Status;
using platform::sqlite::Pool;
using platform::sqlite::Statement;

// What sqlite_master keeps of the two CREATE statements: the text as
// written, minus "IF NOT EXISTS " and the closing semicolon.
const std::string kHistorySql =
    "CREATE TABLE history (\n\t\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n\t\tsession_id TEXT NOT "
    "NULL,\n\t\trole TEXT NOT NULL,\n\t\tcontent TEXT NOT NULL,\n\t\tcreated_at DATETIME DEFAULT "
    "CURRENT_TIMESTAMP \n\t)";
const std::string kSummarySql =
    "CREATE TABLE session_summary(\n\t\tsession_id TEXT PRIMARY KEY,\n\t\tsummary_text TEXT NOT "
    "NULL,\n\t\tuntil_id INTEGER NOT NULL,\n\t\tupdate_at DATETIME DEFAULT CURRENT_TIMESTAMP "
    "\n\t)";

const std::vector<std::string> kFreshSchema = {
    "table|history|" + kHistorySql,
    "table|sqlite_sequence|CREATE TABLE sqlite_sequence(name,seq)",
    "table|session_summary|" + kSummarySql,
    "index|sqlite_autoindex_session_summary_1|",
};

// Runs SQL on a connection of its own, outside the store. Each result row
// is its first column as text.
std::vector<std::string> Sql(const std::string& path, const std::string& sql) {
  auto pool = Pool::Create(path);
  if (!pool) throw std::runtime_error(pool.error().message());
  auto conn = (*pool)->Acquire();
  if (!conn) throw std::runtime_error(conn.error().message());
  auto stmt = Statement::Prepare(*conn, sql);
  if (!stmt) throw std::runtime_error(sql + ": " + stmt.error().message());
  std::vector<std::string> rows;
  for (;;) {
    auto row = stmt->Step();
    if (!row) throw std::runtime_error(sql + ": " + row.error().message());
    if (!*row) return rows;
    rows.push_back(stmt->ColumnText(0));
  }
}

std::vector<std::string> Schema(const std::string& path) {
  return Sql(path,
             "SELECT type || '|' || name || '|' || coalesce(sql, '') FROM sqlite_master "
             "ORDER BY rowid");
}

std::string ErrorOf(const Status& status) { return status ? "" : status.error().message(); }

// ---------------------------------------------------------------------------
// Opening

TEST(BuildDatabaseTest, FailuresGiveTheirStepsMessageAndNoHandle) {
  struct Case {
    const char* name;
    std::function<void()> prepare;  // runs inside the case's own directory
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty path", [] {}, "", "The dbPath is empty"},
      {"missing directory", [] {}, "missing/noven.db",
       "The database didn't ping.detail: unable to open database file (14)"},
      {"path is a directory", [] { fs::create_directory("dir"); }, "dir",
       "The database didn't ping.detail: unable to open database file (14)"},
      {"file is not a database", [] { noven_test::WriteFile("junk.db", std::string(4096, 'x')); },
       "junk.db", "The database open/created failed,detail: file is not a database (26)"},
      {"first table name taken by an index",
       [] {
         Sql("taken.db", "CREATE TABLE other (a)");
         Sql("taken.db", "CREATE INDEX history ON other (a)");
       },
       "taken.db",
       "The database open/created failed,detail: SQL logic error: there is already an index "
       "named history (1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScopedCwd cwd(dir.path());
    c.prepare();
    std::vector<fs::path> before(fs::directory_iterator("."), fs::directory_iterator());

    Result<std::unique_ptr<SqliteStore>> db = BuildDatabase(c.path);

    ASSERT_FALSE(db.has_value()) << "a handle came back despite the failure";
    EXPECT_EQ(db.error().message(), c.want);
    std::vector<fs::path> after(fs::directory_iterator("."), fs::directory_iterator());
    EXPECT_EQ(after.size(), before.size()) << "a failed open left a new file behind";
  }
}

TEST(BuildDatabaseTest, SecondTableFailureKeepsTheFirst) {
  TempDir dir;
  const std::string path = dir.Child("noven.db");
  Sql(path, "CREATE TABLE other (a)");
  Sql(path, "CREATE INDEX session_summary ON other (a)");

  Result<std::unique_ptr<SqliteStore>> db = BuildDatabase(path);

  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().message(),
            "The database open/created failed,detail: SQL logic error: there is already an "
            "index named session_summary (1)");
  EXPECT_EQ(Sql(path, "SELECT sql FROM sqlite_master WHERE name = 'history'"),
            std::vector<std::string>{kHistorySql});
}

TEST(BuildDatabaseTest, NewFileHoldsBothTablesAndNothingElse) {
  TempDir dir;
  const std::string path = dir.Child("noven.db");
  Result<std::unique_ptr<SqliteStore>> db = BuildDatabase(path);
  ASSERT_TRUE(db.has_value()) << db.error().message();

  EXPECT_EQ(Schema(path), kFreshSchema);
  EXPECT_EQ(Sql(path,
                "SELECT (SELECT count(*) FROM history) + (SELECT count(*) FROM "
                "session_summary)"),
            std::vector<std::string>{"0"});
}

TEST(BuildDatabaseTest, ReopeningKeepsRowsAndSchema) {
  TempDir dir;
  const std::string path = dir.Child("noven.db");
  {
    auto db = BuildDatabase(path);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    ASSERT_EQ(ErrorOf((*db)->SaveMessage("s", "user", "kept")), "");
    ASSERT_EQ(ErrorOf((*db)->SaveSummary("s", "summary", 1)), "");
    (*db)->Close();
  }
  auto db = BuildDatabase(path);
  ASSERT_TRUE(db.has_value()) << db.error().message();

  EXPECT_EQ(Schema(path), kFreshSchema);
  auto messages = (*db)->LoadMessagesWithID("s");
  ASSERT_TRUE(messages.has_value()) << messages.error().message();
  EXPECT_EQ(*messages, (std::vector<StoredMessage>{{1, "user", "kept"}}));
  auto summary = (*db)->LoadSummary("s");
  ASSERT_TRUE(summary.has_value()) << summary.error().message();
  EXPECT_EQ(*summary, (SessionSummary{"s", "summary", 1}));
}

// Existing tables are neither checked nor migrated, so the store's own
// statements then fail, each with the database's error.
TEST(BuildDatabaseTest, ForeignTablesAreLeftAloneAndStoreReportsTheirErrors) {
  TempDir dir;
  const std::string path = dir.Child("noven.db");
  Sql(path, "CREATE TABLE history (x TEXT)");
  Sql(path, "CREATE TABLE session_summary (y INTEGER)");
  Sql(path, "INSERT INTO history (x) VALUES ('old row')");
  const std::vector<std::string> before = Schema(path);

  auto db = BuildDatabase(path);
  ASSERT_TRUE(db.has_value()) << db.error().message();
  EXPECT_EQ(Schema(path), before);
  EXPECT_EQ(Sql(path, "SELECT x FROM history"), std::vector<std::string>{"old row"});

  struct Case {
    const char* name;
    std::function<std::string()> call;
    std::string want;
  };
  SqliteStore& store = **db;
  const std::vector<Case> cases = {
      {"SaveMessage wraps the error", [&] { return ErrorOf(store.SaveMessage("s", "user", "q")); },
       "The err is SQL logic error: table history has no column named session_id (1)"},
      {"LoadMessagesWithID passes it on",
       [&] {
         auto r = store.LoadMessagesWithID("s");
         return r ? "" : r.error().message();
       },
       "SQL logic error: no such column: id (1)"},
      {"SaveSummary passes it on", [&] { return ErrorOf(store.SaveSummary("s", "t", 1)); },
       "SQL logic error: table session_summary has no column named session_id (1)"},
      {"LoadSummary passes it on",
       [&] {
         auto r = store.LoadSummary("s");
         return r ? "" : r.error().message();
       },
       "SQL logic error: no such column: summary_text (1)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.want);
  }
}

// ---------------------------------------------------------------------------
// Records

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = BuildDatabase(path_);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    db_ = std::move(*db);
  }

  std::vector<StoredMessage> Load(std::string_view session) {
    auto messages = db_->LoadMessagesWithID(session);
    EXPECT_TRUE(messages.has_value())
        << "loading " << session << ": " << messages.error().message();
    return messages.value_or(std::vector<StoredMessage>{});
  }

  std::string RowCounts() {
    return Sql(path_,
               "SELECT (SELECT count(*) FROM history) || ' history, ' || (SELECT count(*) FROM "
               "session_summary) || ' summaries'")[0];
  }

  TempDir dir_;
  std::string path_ = dir_.Child("noven.db");
  std::unique_ptr<SqliteStore> db_;
};

TEST_F(StoreTest, SaveMessageChecksEmptyFieldsBeforeRoleAndStoresNothing) {
  struct Case {
    std::string session, role, content, want;
  };
  const std::vector<Case> cases = {
      {"", "user", "question", "The Sessionid or Content is empty"},
      {"s", "assistant", "", "The Sessionid or Content is empty"},
      {"", "bogus", "", "The Sessionid or Content is empty"},
      {"s", "system", "question", "The Role didn't exist,Please enter exist Role"},
      {"s", "User", "question", "The Role didn't exist,Please enter exist Role"},
      {"s", "", "question", "The Role didn't exist,Please enter exist Role"},
      {"s", "user ", "question", "The Role didn't exist,Please enter exist Role"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("session=\"" + c.session + "\" role=\"" + c.role + "\" content=\"" + c.content +
                 "\"");
    EXPECT_EQ(ErrorOf(db_->SaveMessage(c.session, c.role, c.content)), c.want);
  }
  EXPECT_EQ(RowCounts(), "0 history, 0 summaries");
}

TEST_F(StoreTest, EmptySessionIdFailsEachOperationWithItsOwnMessage) {
  struct Case {
    const char* name;
    std::function<std::string()> call;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"LoadMessagesWithID",
       [&] {
         auto r = db_->LoadMessagesWithID("");
         return r ? "" : r.error().message();
       },
       "The sessionID is rmpty"},
      {"SaveSummary, empty session", [&] { return ErrorOf(db_->SaveSummary("", "text", 1)); },
       "The sessionID or summaryText is empty"},
      {"SaveSummary, empty text", [&] { return ErrorOf(db_->SaveSummary("s", "", 1)); },
       "The sessionID or summaryText is empty"},
      {"LoadSummary",
       [&] {
         auto r = db_->LoadSummary("");
         return r ? "" : r.error().message();
       },
       "The sessionID is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.want);
  }
  EXPECT_EQ(RowCounts(), "0 history, 0 summaries");
}

TEST_F(StoreTest, HistoryComesBackInInsertOrderPerSession) {
  struct Save {
    const char* session;
    const char* role;
    std::string content;
  };
  const std::vector<Save> saves = {
      {"s1", "user", "q1"},      {"s2", "user", "other session"},
      {"s1", "assistant", "a1"}, {"S1", "user", "differs only in case"},
      {"s1", "user", "   "},     {"s1", "assistant", "多字节\n\ttext with \"quotes\""},
  };
  for (const Save& save : saves) {
    ASSERT_EQ(ErrorOf(db_->SaveMessage(save.session, save.role, save.content)), "")
        << "saving " << save.content;
  }

  // IDs are shared by all sessions, so one session's IDs have gaps.
  EXPECT_EQ(Load("s1"), (std::vector<StoredMessage>{{1, "user", "q1"},
                                                    {3, "assistant", "a1"},
                                                    {5, "user", "   "},
                                                    {6, "assistant", saves[5].content}}));
  EXPECT_EQ(Load("s2"), (std::vector<StoredMessage>{{2, "user", "other session"}}));
  EXPECT_EQ(Load("S1"), (std::vector<StoredMessage>{{4, "user", "differs only in case"}}));
  EXPECT_EQ(Load("s"), std::vector<StoredMessage>{}) << "a prefix must not match";
  EXPECT_EQ(Load("nobody"), std::vector<StoredMessage>{});
}

TEST_F(StoreTest, SummaryIsReplacedByTheLatestSave) {
  auto none = db_->LoadSummary("s");
  ASSERT_TRUE(none.has_value()) << "no summary is no error: " << none.error().message();
  EXPECT_EQ(*none, SessionSummary{}) << "SessionID too stays empty without a summary";

  ASSERT_EQ(ErrorOf(db_->SaveSummary("s", "first", 10)), "");
  EXPECT_EQ(db_->LoadSummary("s").value_or(SessionSummary{}), (SessionSummary{"s", "first", 10}));

  Sql(path_, "UPDATE session_summary SET update_at = '2000-01-01 00:00:00'");
  // A smaller until id still replaces: the later write wins.
  ASSERT_EQ(ErrorOf(db_->SaveSummary("s", "second", 3)), "");
  EXPECT_EQ(db_->LoadSummary("s").value_or(SessionSummary{}), (SessionSummary{"s", "second", 3}));
  EXPECT_EQ(Sql(path_, "SELECT count(*) FROM session_summary"), std::vector<std::string>{"1"});
  EXPECT_NE(Sql(path_, "SELECT update_at FROM session_summary")[0], "2000-01-01 00:00:00")
      << "replacing a summary must refresh update_at";

  for (const char* other : {"S", "t"}) {
    SCOPED_TRACE(other);
    EXPECT_EQ(db_->LoadSummary(other).value_or(SessionSummary{"error", "", 0}), SessionSummary{});
  }
}

TEST_F(StoreTest, UntilIdIsStoredAsGivenWithoutChecks) {
  const std::vector<std::int64_t> ids = {0, -5, std::numeric_limits<std::int64_t>::max(),
                                         std::numeric_limits<std::int64_t>::min()};
  for (std::int64_t id : ids) {
    SCOPED_TRACE(id);
    ASSERT_EQ(ErrorOf(db_->SaveSummary("s", "text", id)), "");
    EXPECT_EQ(db_->LoadSummary("s").value_or(SessionSummary{}), (SessionSummary{"s", "text", id}));
    EXPECT_EQ(Sql(path_, "SELECT typeof(until_id) FROM session_summary"),
              std::vector<std::string>{"integer"});
  }
}

TEST_F(StoreTest, ConcurrentSavesAndLoadsAllSucceed) {
  constexpr int kThreads = 32;
  constexpr int kSavesPerThread = 10;
  std::vector<std::vector<std::string>> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string session = "session-" + std::to_string(t);
      for (int i = 0; i < kSavesPerThread; ++i) {
        const char* role = i % 2 == 0 ? "user" : "assistant";
        if (Status s = db_->SaveMessage(session, role, std::to_string(i)); !s) {
          errors[t].push_back("save: " + s.error().message());
        }
        if (auto loaded = db_->LoadMessagesWithID(session); !loaded) {
          errors[t].push_back("load: " + loaded.error().message());
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    EXPECT_EQ(errors[t], std::vector<std::string>{});
    std::vector<StoredMessage> messages = Load("session-" + std::to_string(t));
    ASSERT_EQ(messages.size(), static_cast<std::size_t>(kSavesPerThread));
    for (int i = 0; i < kSavesPerThread; ++i) {
      EXPECT_EQ(messages[i].Content, std::to_string(i)) << "messages out of order";
      if (i > 0) {
        EXPECT_LT(messages[i - 1].ID, messages[i].ID);
      }
    }
  }
}

}  // namespace
}  // namespace noven
