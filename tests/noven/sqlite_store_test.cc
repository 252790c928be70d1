/*
 * Checks the SQLite-backed store of messages and summaries against real database files in
 * temporary directories. The tests open a store with BuildDatabase, call it, and then look at the
 * file through separate connections, so they see what was committed rather than what the store
 * believes. The first part covers opening: new, old, foreign and broken files. The second covers
 * records, and the last runs many threads, held locks and both journal modes, where the store's
 * one writer commits queued saves in batches. Expected schemas and error messages are compared to
 * the letter, so a change of wording or white space in the store shows up here.
 */
#include "noven/sqlite_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <limits>
#include <optional>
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
// Tabs and blanks count, since the schema is compared as text. The old-file test also runs this
// and kHistorySql as statements to build its tables.
const std::string kSummarySql =
    "CREATE TABLE session_summary(\n\t\tsession_id TEXT PRIMARY KEY,\n\t\tsummary_text TEXT NOT "
    "NULL,\n\t\tuntil_id INTEGER NOT NULL,\n\t\tupdate_at DATETIME DEFAULT CURRENT_TIMESTAMP "
    "\n\t)";

// With id as the second column, one session's rows lie in the index already in id order, so a read
// of a session sorted by id needs no separate sort.
const std::string kHistoryIndexSql = "CREATE INDEX history_session_id ON history (session_id, id)";

// Rows in order of creation. Two are made by SQLite itself: sqlite_sequence for the AUTOINCREMENT
// column, and the autoindex for the TEXT primary key, which has no SQL text and so nothing after
// its last bar.
const std::vector<std::string> kFreshSchema = {
    "table|history|" + kHistorySql,
    "table|sqlite_sequence|CREATE TABLE sqlite_sequence(name,seq)",
    "table|session_summary|" + kSummarySql,
    "index|sqlite_autoindex_session_summary_1|",
    "index|history_session_id|" + kHistoryIndexSql,
};

// Runs SQL on a connection of its own, outside the store. Each result row
// is its first column as text.
std::vector<std::string> Sql(const std::string& path, const std::string& sql) {
  // A pool per call means the result comes from the file and not from any state of the store under
  // test. Opening also creates a missing file, which tests use to prepare a database before
  // BuildDatabase sees it.
  auto pool = Pool::Create(path);
  // Errors are thrown, so a broken set-up ends the test with the database's message instead of
  // passing on an empty result.
  if (!pool) throw std::runtime_error(pool.error().message());
  auto conn = (*pool)->Acquire();
  if (!conn) throw std::runtime_error(conn.error().message());
  auto stmt = Statement::Prepare(*conn, sql);
  if (!stmt) throw std::runtime_error(sql + ": " + stmt.error().message());
  std::vector<std::string> rows;
  for (;;) {
    // Step has three outcomes: an error, false when the rows are used up, and true with a row to
    // read. A statement that returns no rows, such as CREATE TABLE, gives an empty vector.
    auto row = stmt->Step();
    if (!row) throw std::runtime_error(sql + ": " + row.error().message());
    if (!*row) return rows;
    rows.push_back(stmt->ColumnText(0));
  }
}

std::vector<std::string> Schema(const std::string& path) {
  // coalesce matters for the automatic index: its sql is NULL, and NULL joined with || would make
  // the whole line NULL.
  return Sql(path,
             "SELECT type || '|' || name || '|' || coalesce(sql, '') FROM sqlite_master "
             "ORDER BY rowid");
}

// Success becomes the empty string, so that tests can compare with "" and print the message when
// it differs.
std::string ErrorOf(const Status& status) { return status ? "" : status.error().message(); }

// How SQLite runs `select`: the detail column of its query plan.
std::vector<std::string> QueryPlan(const std::string& path, const std::string& select) {
  // value() throws on an error, so a database that does not open ends the test here.
  auto pool = Pool::Create(path).value();
  auto conn = pool->Acquire().value();
  // The statement is planned but not run, so the table's rows have no part in the answer.
  auto stmt = Statement::Prepare(conn, "EXPLAIN QUERY PLAN " + select);
  if (!stmt) throw std::runtime_error(select + ": " + stmt.error().message());
  std::vector<std::string> details;
  while (stmt->Step().value_or(false)) details.push_back(stmt->ColumnText(3));
  return details;
}

// ---------------------------------------------------------------------------
// Opening

TEST(BuildDatabaseTest, FailuresGiveTheirStepsMessageAndNoHandle) {
  // The wanted messages differ by step: an empty path is refused first, a file that cannot be
  // opened fails the ping, and trouble found later fails the creation of the tables.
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
         // IF NOT EXISTS excuses an existing table of the name, not an index, so an index called
         // history makes the first CREATE TABLE fail.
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
    // The paths in the cases are relative, so the directory has to be entered before prepare and
    // BuildDatabase run.
    ScopedCwd cwd(dir.path());
    c.prepare();
    // Taken after prepare, so the files a case sets up itself are not counted as left behind by
    // the failed open.
    std::vector<fs::path> before(fs::directory_iterator("."), fs::directory_iterator());

    Result<std::unique_ptr<SqliteStore>> db = BuildDatabase(c.path);

    ASSERT_FALSE(db.has_value()) << "a handle came back despite the failure";
    EXPECT_EQ(db.error().message(), c.want);
    std::vector<fs::path> after(fs::directory_iterator("."), fs::directory_iterator());
    EXPECT_EQ(after.size(), before.size()) << "a failed open left a new file behind";
  }
}

// The two tables are not created as one unit: when the second fails, the first is already in the
// file and stays. A later open has to cope with such a file.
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
  // Read through a new connection, which shows that the history table was committed and not merely
  // pending when the open failed.
  EXPECT_EQ(Sql(path, "SELECT sql FROM sqlite_master WHERE name = 'history'"),
            std::vector<std::string>{kHistorySql});
}

// Compares the full schema, so an extra table or index fails as surely as a missing one.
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
  // Trouble with the index is kept apart from the result of opening, so a good handle alone does
  // not prove that the index is there.
  EXPECT_FALSE((*db)->indexProblem().has_value()) << (*db)->indexProblem()->message();
}

TEST(BuildDatabaseTest, RollbackJournalIsRestoredAfterARunWithTheWriteAheadLog) {
  TempDir dir;
  const std::string path = dir.Child("noven.db");
  {
    // Write-ahead logging is recorded in the database file and outlasts the connection. The inner
    // block closes this store before the next one opens, as the journal mode cannot be changed
    // back while others use the log.
    auto wal = BuildDatabase(path, platform::sqlite::PoolOptions{.wal = true});
    ASSERT_TRUE(wal.has_value()) << wal.error().message();
    ASSERT_EQ(ErrorOf((*wal)->SaveMessage("s", "user", "in wal")), "");
    (*wal)->Close();
  }
  auto db = BuildDatabase(path);
  ASSERT_TRUE(db.has_value()) << db.error().message();
  ASSERT_EQ(ErrorOf((*db)->SaveMessage("s", "user", "in rollback")), "");
  (*db)->Close();

  // A new connection to a file left in write-ahead mode would answer "wal", so "delete" shows that
  // the second open changed the file itself.
  EXPECT_EQ(Sql(path, "PRAGMA journal_mode"), std::vector<std::string>{"delete"});
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(dir.path())) {
    files.push_back(entry.path().filename().string());
  }
  // The -wal and -shm files of the first run must be gone too, along with any rollback journal.
  EXPECT_EQ(files, std::vector<std::string>{"noven.db"}) << "journal files outlived the store";
  EXPECT_EQ(Sql(path, "SELECT content FROM history ORDER BY id"),
            (std::vector<std::string>{"in wal", "in rollback"}));
}

// A file written before the index existed: the same two tables, with rows.
TEST(BuildDatabaseTest, FileWithoutTheIndexGetsItAndKeepsItsRows) {
  TempDir dir;
  const std::string path = dir.Child("noven.db");
  Sql(path, kHistorySql);
  Sql(path, kSummarySql);
  // The ids come out as 1, 2 and 3. The row of another session in the middle gives session "old"
  // the ids 1 and 3, so the later reads must filter by session and not assume consecutive ids.
  Sql(path,
      "INSERT INTO history (session_id, role, content, created_at) VALUES "
      "('old', 'user', 'q', '2020-01-01 00:00:00'), ('other', 'user', 'x', '2020-01-01 00:00:00'), "
      "('old', 'assistant', 'a', '2020-01-01 00:00:01')");
  Sql(path,
      "INSERT INTO session_summary (session_id, summary_text, until_id) VALUES ('old', 's', 1)");

  auto db = BuildDatabase(path);
  ASSERT_TRUE(db.has_value()) << db.error().message();

  // The index is last in the list, so adding it to an old file ends in the same schema, in the
  // same order, as a new file.
  EXPECT_EQ(Schema(path), kFreshSchema);
  // The ids and the dates are part of the comparison: a rebuild of the table that renumbered the
  // rows or stamped them anew would fail.
  EXPECT_EQ(Sql(path, "SELECT id || role || content || created_at FROM history ORDER BY id"),
            (std::vector<std::string>{"1userq2020-01-01 00:00:00", "2userx2020-01-01 00:00:00",
                                      "3assistanta2020-01-01 00:00:01"}));
  auto messages = (*db)->LoadMessagesWithID("old");
  ASSERT_TRUE(messages.has_value()) << messages.error().message();
  EXPECT_EQ(*messages, (std::vector<StoredMessage>{{1, "user", "q"}, {3, "assistant", "a"}}));
  EXPECT_EQ((*db)->LoadSummary("old").value_or(SessionSummary{}), (SessionSummary{"old", "s", 1}));
  // The session read must search the index, not scan the table.
  EXPECT_EQ(
      QueryPlan(path, "SELECT id,role,content FROM history WHERE session_id = 'x' ORDER BY id ASC"),
      std::vector<std::string>{"SEARCH history USING INDEX history_session_id (session_id=?)"});
  // AUTOINCREMENT goes on from the highest id of the whole table, 3, so this row gets 4.
  ASSERT_EQ(ErrorOf((*db)->SaveMessage("old", "user", "next")), "");
  EXPECT_EQ(Sql(path, "SELECT max(id) FROM history WHERE session_id = 'old'"),
            std::vector<std::string>{"4"})
      << "ids must go on from the old rows";
}

// Opening a second time runs the creation statements again, which must neither fail on what exists
// nor touch the rows.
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
  // The schema before the open, to show that neither table is altered and that no half-made index
  // is left.
  const std::vector<std::string> before = Schema(path);

  auto db = BuildDatabase(path);
  ASSERT_TRUE(db.has_value()) << db.error().message();
  EXPECT_EQ(Schema(path), before);
  EXPECT_EQ(Sql(path, "SELECT x FROM history"), std::vector<std::string>{"old row"});
  // The open succeeds although the index could not be made, because the foreign history table has
  // no session_id. The failure is reported beside the handle and does not replace it.
  ASSERT_TRUE((*db)->indexProblem().has_value()) << "the missing index went unreported";
  EXPECT_EQ((*db)->indexProblem()->message(), "SQL logic error: no such column: session_id (1)");

  struct Case {
    const char* name;
    std::function<std::string()> call;
    std::string want;
  };
  // Bound once for the lambdas below; db owns the store and outlives them.
  SqliteStore& store = **db;
  // The saves complain of the table lacking a column and the loads of an unknown column, as SQLite
  // words the two differently. SaveMessage alone puts "The err is" in front.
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
  // A failed assertion here keeps the test body from running, so the tests may use db_ without
  // checking it for null.
  void SetUp() override {
    auto db = BuildDatabase(path_);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    db_ = std::move(*db);
  }

  // For tests that expect the load to work: an error is recorded as a failure and an empty list
  // returned, so the caller's own comparison still runs.
  std::vector<StoredMessage> Load(std::string_view session) {
    auto messages = db_->LoadMessagesWithID(session);
    EXPECT_TRUE(messages.has_value())
        << "loading " << session << ": " << messages.error().message();
    return messages.value_or(std::vector<StoredMessage>{});
  }

  // Holds the store's one writer inside a transaction of its own until
  // Release, so that the saves made meanwhile queue up and commit as one
  // batch.
  class HeldWriter {
   public:
    // Returns once the writer is inside its transaction. Without waiting for entered_, a save
    // could reach the writer first and be committed alone, outside the batch the test means to
    // build.
    explicit HeldWriter(SqliteStore& db) {
      gate_ = std::thread([this, &db] {
        (void)db.pool().Write([this](const platform::sqlite::Connection&) {
          entered_.set_value();
          release_.get_future().wait();
          return platform::Ok();
        });
      });
      entered_.get_future().wait();
    }
    ~HeldWriter() { Release(); }
    void Release() {
      // Release may be called by the test and again by the destructor. After the first call the
      // thread is joined, and setting the promise a second time would throw.
      if (!gate_.joinable()) return;
      release_.set_value();
      gate_.join();
    }

   private:
    // The promises outlive the thread: the destructor joins it through Release before any member
    // is destroyed.
    std::promise<void> entered_, release_;
    std::thread gate_;
  };

  // Counts through a connection of its own, so it reports committed rows only.
  std::string RowCounts() {
    return Sql(path_,
               "SELECT (SELECT count(*) FROM history) || ' history, ' || (SELECT count(*) FROM "
               "session_summary) || ' summaries'")[0];
  }

  // path_ is made from dir_, and db_ comes last so that the store is destroyed before the
  // directory that holds its file.
  TempDir dir_;
  std::string path_ = dir_.Child("noven.db");
  std::unique_ptr<SqliteStore> db_;
};

// The third case breaks both rules and gets the message for empty fields, which fixes the order of
// the checks. The role must match exactly: "User" and "user " are refused like any unknown word.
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

// The wording differs between operations and is pinned as it stands, "rmpty" included. The row
// counts at the end show that nothing was stored on the way.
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

// Sessions are interleaved on purpose, and two differ only in case. Content of three blanks is
// kept, as only truly empty content is refused.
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

// A session has at most one summary: a save replaces the earlier one, and loading where there is
// none gives a default value, not an error.
TEST_F(StoreTest, SummaryIsReplacedByTheLatestSave) {
  auto none = db_->LoadSummary("s");
  ASSERT_TRUE(none.has_value()) << "no summary is no error: " << none.error().message();
  EXPECT_EQ(*none, SessionSummary{}) << "SessionID too stays empty without a summary";
  // A summary needs the message it ends at: ids 1 to 10.
  for (int i = 1; i <= 10; ++i) {
    ASSERT_EQ(ErrorOf(db_->SaveMessage("s", "user", "m" + std::to_string(i))), "");
  }

  ASSERT_EQ(ErrorOf(db_->SaveSummary("s", "first", 10)), "");
  EXPECT_EQ(db_->LoadSummary("s").value_or(SessionSummary{}), (SessionSummary{"s", "first", 10}));

  // CURRENT_TIMESTAMP counts whole seconds, so two saves in quick succession could carry the same
  // time. Setting an old date by hand makes the refresh visible without a wait.
  Sql(path_, "UPDATE session_summary SET update_at = '2000-01-01 00:00:00'");
  // A smaller until id still replaces: the later write wins.
  ASSERT_EQ(ErrorOf(db_->SaveSummary("s", "second", 3)), "");
  EXPECT_EQ(db_->LoadSummary("s").value_or(SessionSummary{}), (SessionSummary{"s", "second", 3}));
  EXPECT_EQ(Sql(path_, "SELECT count(*) FROM session_summary"), std::vector<std::string>{"1"});
  EXPECT_NE(Sql(path_, "SELECT update_at FROM session_summary")[0], "2000-01-01 00:00:00")
      << "replacing a summary must refresh update_at";

  for (const char* other : {"S", "t"}) {
    SCOPED_TRACE(other);
    // The fallback differs from an empty summary, so an error from LoadSummary fails here and does
    // not pass as "no summary".
    EXPECT_EQ(db_->LoadSummary(other).value_or(SessionSummary{"error", "", 0}), SessionSummary{});
  }
}

// Uses the ids of real messages, 1 to 3 in a fresh database, and checks the storage class too:
// text such as "3" could read back the same and yet be stored differently.
TEST_F(StoreTest, UntilIdIsStoredAsGivenAsAnInteger) {
  for (int i = 0; i < 3; ++i) ASSERT_EQ(ErrorOf(db_->SaveMessage("s", "user", "m")), "");
  for (const StoredMessage& m : Load("s")) {
    SCOPED_TRACE(m.ID);
    ASSERT_EQ(ErrorOf(db_->SaveSummary("s", "text", m.ID)), "");
    EXPECT_EQ(db_->LoadSummary("s").value_or(SessionSummary{}),
              (SessionSummary{"s", "text", m.ID}));
    EXPECT_EQ(Sql(path_, "SELECT typeof(until_id) FROM session_summary"),
              std::vector<std::string>{"integer"});
  }
}

// Writes queued behind one that holds the writer commit together; a turn
// that fails among them takes its question with it, and nothing else.
TEST_F(StoreTest, TurnWhoseAnswerFailsLeavesNeitherRowAndSparesItsBatch) {
  // RAISE(ABORT) undoes the failing statement only and leaves the transaction open. The question
  // inserted just before it would therefore stay, unless the store takes back the turn as a whole.
  Sql(path_,
      "CREATE TRIGGER refuse_answers BEFORE INSERT ON history WHEN NEW.role = 'assistant' "
      "BEGIN SELECT RAISE(ABORT, 'no answers today'); END");
  HeldWriter held(*db_);
  std::string before, turn, after;
  // Each save runs on its own thread because it blocks until its batch is committed. Waiting for
  // the queue to grow to 1, 2 and 3 fixes the order: before, turn, after.
  std::thread first([&] { before = ErrorOf(db_->SaveMessage("s", "user", "before")); });
  while (db_->pool().QueuedWrites() < 1) std::this_thread::yield();
  std::thread second([&] { turn = ErrorOf(db_->SaveTurn("s", "q", "a")); });
  while (db_->pool().QueuedWrites() < 2) std::this_thread::yield();
  std::thread third([&] { after = ErrorOf(db_->SaveMessage("s", "user", "after")); });
  while (db_->pool().QueuedWrites() < 3) std::this_thread::yield();
  held.Release();
  // The strings are written by the threads, so they may be read only after the joins.
  for (std::thread* t : {&first, &second, &third}) t->join();

  EXPECT_NE(turn.find("no answers today"), std::string::npos) << turn;
  // Joined so that one comparison covers both: each is empty when its save succeeded.
  EXPECT_EQ(before + after, "") << "the failed turn cost another write of its batch";
  std::vector<std::string> stored;
  for (const StoredMessage& m : Load("s")) stored.push_back(m.Role + ":" + m.Content);
  EXPECT_EQ(stored, (std::vector<std::string>{"user:before", "user:after"}))
      << "the question was stored without its answer";
}

// Saves and loads run side by side on one store. Every thread keeps to its own session, so its
// messages can be checked for number and order whatever the others do.
TEST_F(StoreTest, ConcurrentSavesAndLoadsAllSucceed) {
  constexpr int kThreads = 32;
  constexpr int kSavesPerThread = 10;
  // One slot per thread, sized beforehand, so that threads need no lock to record their errors.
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
    // An assertion, since the loop below indexes up to kSavesPerThread.
    ASSERT_EQ(messages.size(), static_cast<std::size_t>(kSavesPerThread));
    for (int i = 0; i < kSavesPerThread; ++i) {
      EXPECT_EQ(messages[i].Content, std::to_string(i)) << "messages out of order";
      if (i > 0) {
        // The ids rise but need not be consecutive: other threads' rows take numbers in between.
        EXPECT_LT(messages[i - 1].ID, messages[i].ID);
      }
    }
  }
}

// A store whose busy time-out is short: any wait in SQLite's busy handler
// between this process's own saves and reads would run it out and show as
// an error.
class ShortBusyStoreTest : public StoreTest {
 protected:
  // Replaces the base SetUp and does not call it, so the file is opened once, with the short
  // time-out and the journal that Wal() names.
  void SetUp() override {
    auto db = BuildDatabase(
        path_, platform::sqlite::PoolOptions{.busy_timeout = kShortBusy, .wal = Wal()});
    ASSERT_TRUE(db.has_value()) << db.error().message();
    db_ = std::move(*db);
  }
  // Virtual, and called from SetUp rather than a constructor, where an override in a derived class
  // would not yet take effect.
  virtual bool Wal() const { return false; }

  static constexpr std::chrono::milliseconds kShortBusy{10};
};

// The same under either journal: the rollback journal by default, and the
// write-ahead log an operator may choose.
class JournalStoreTest : public ShortBusyStoreTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool Wal() const override { return GetParam(); }
};

// Every TEST_P below runs twice, and the printed name ends in Rollback or Wal instead of a bare
// number.
INSTANTIATE_TEST_SUITE_P(Journals, JournalStoreTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "Wal" : "Rollback";
                         });

TEST_P(JournalStoreTest, FileIsInTheJournalModeAskedFor) {
  // Asked through a new connection, so the answer comes from the file: "wal" is recorded there,
  // while a file without it reports the default, "delete".
  EXPECT_EQ(Sql(path_, "PRAGMA journal_mode"),
            std::vector<std::string>{GetParam() ? "wal" : "delete"});
}

// 48 threads with 25 saves each must leave 1200 messages and 48 summaries. With a time-out of 10
// ms, writers that competed for the file lock, instead of queueing for one writer, would soon
// report it as busy.
TEST_P(JournalStoreTest, ConcurrentSavesFromManyThreadsLoseNothing) {
  constexpr int kThreads = 48;
  constexpr int kSavesPerThread = 25;
  std::vector<std::vector<std::string>> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kSavesPerThread; ++i) {
        const char* role = i % 2 == 0 ? "user" : "assistant";
        Status saved = db_->SaveMessage("s" + std::to_string(t), role, std::to_string(i));
        if (!saved) errors[t].push_back(saved.error().message());
      }
      auto own = db_->LoadMessagesWithID("s" + std::to_string(t));
      // The summary must end at a message that exists, so it takes the id of the last one this
      // thread saved.
      const std::int64_t last = own && !own->empty() ? own->back().ID : 0;
      if (Status summary = db_->SaveSummary("s" + std::to_string(t), "sum", last); !summary) {
        errors[t].push_back("summary: " + summary.error().message());
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    EXPECT_EQ(errors[t], std::vector<std::string>{});
    std::vector<StoredMessage> messages = Load("s" + std::to_string(t));
    ASSERT_EQ(messages.size(), static_cast<std::size_t>(kSavesPerThread));
    for (int i = 0; i < kSavesPerThread; ++i) {
      EXPECT_EQ(messages[i].Content, std::to_string(i)) << "a thread's saves out of order";
    }
  }
  EXPECT_EQ(RowCounts(), std::to_string(kThreads * kSavesPerThread) + " history, " +
                             std::to_string(kThreads) + " summaries");
}

// Every file in `dir` (the database and whatever journal or log is beside
// it) that holds `text`.
std::vector<std::string> FilesHolding(const std::string& dir, const std::string& text) {
  // Reads the raw bytes rather than asking SQLite, because deleted text can linger in free pages,
  // a journal or the log, where no query would show it.
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.find(text) != std::string::npos) found.push_back(entry.path().filename());
  }
  return found;
}

// A session of several turns and a summary that was replaced once, so the
// deletion has rows spread over pages and old text in free space to clear.
void FillSessionToForget(SqliteStore& db, const std::string& session) {
  // The padding makes the rows bulky: 30 turns of 416 and 414 bytes come to about 25 kB of text
  // for the session to be forgotten.
  const std::string padding(400, '.');
  for (int i = 0; i < 30; ++i) {
    // These assertions leave this helper, not the test that called it, and they need a function
    // that returns void.
    ASSERT_EQ(
        ErrorOf(db.SaveTurn(session, "SECRET-QUESTION " + padding, "SECRET-ANSWER " + padding)),
        "");
    // The turns of a second session are interleaved, so the two are likely to share pages and the
    // deletion has to spare its neighbours.
    ASSERT_EQ(ErrorOf(db.SaveTurn("kept", "kept question " + padding, "kept answer")), "");
  }
  auto rows = db.LoadMessagesWithID(session);
  ASSERT_TRUE(rows.has_value() && !rows->empty());
  // Ends at the first message, and the save after it at the last. The replaced text is what might
  // survive in space the table no longer uses.
  ASSERT_EQ(ErrorOf(db.SaveSummary(session, "SECRET-OLD-SUMMARY " + padding, rows->front().ID)),
            "");
  ASSERT_EQ(ErrorOf(db.SaveSummary(session, "SECRET-NEW-SUMMARY " + padding, rows->back().ID)), "");
}

const std::vector<std::string> kSecrets = {"SECRET-QUESTION", "SECRET-ANSWER", "SECRET-OLD-SUMMARY",
                                           "SECRET-NEW-SUMMARY"};

TEST_P(JournalStoreTest, DeletedTextIsInNoFileOfTheStore) {
  FillSessionToForget(*db_, "gone");
  // A check of the search itself: were the text not found while it is stored, finding nothing
  // after the deletion would prove nothing.
  ASSERT_NE(FilesHolding(dir_.path(), "SECRET-QUESTION"), std::vector<std::string>{})
      << "the search cannot find text that is there; it would show nothing";

  auto deleted = db_->DeleteSession("gone");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
  // An empty residue is the store's word that nothing was left behind; the search below checks it
  // against the files.
  EXPECT_EQ(deleted->residue, "");
  // While the store is still open: the log and journal beside the file are
  // looked at as they are.
  for (const std::string& secret : kSecrets) {
    EXPECT_EQ(FilesHolding(dir_.path(), secret), std::vector<std::string>{})
        << secret << " is still on disk after the deletion";
  }
  // 30 turns of two rows each make 60.
  EXPECT_EQ(Load("kept").size(), 60u) << "the other session lost rows";
}

// A reader whose snapshot predates the deletion keeps the log's frames in
// use: the deletion still succeeds, says what is left, and the next
// deletion's checkpoint, once the reader is done, clears it.
TEST_P(JournalStoreTest, LogHeldByAReaderIsClearedByTheNextCheckpoint) {
  if (!GetParam()) GTEST_SKIP() << "only the write-ahead log keeps rows beside the file";
  FillSessionToForget(*db_, "gone");
  auto outside = Pool::Create(path_).value();
  // In an optional so that the connection can be given back partway through the test, before the
  // second deletion.
  std::optional<platform::sqlite::Connection> reader(outside->Acquire().value());
  ASSERT_TRUE(reader->Exec("BEGIN"));
  // BEGIN alone takes no snapshot; the first read does. Without this SELECT the reader would not
  // hold the log.
  ASSERT_TRUE(reader->Exec("SELECT count(*) FROM history"));

  auto deleted = db_->DeleteSession("gone");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
  // The deletion is a success with a remark: the rows are gone from the tables, but the log still
  // has their text and cannot be reset while the snapshot is open.
  EXPECT_EQ(deleted->residue, "the write-ahead log is still in use by a reader");
  EXPECT_EQ(Load("gone"), std::vector<StoredMessage>{}) << "the rows are gone for readers at once";

  ASSERT_TRUE(reader->Exec("COMMIT"));
  reader.reset();
  // Deleting a session that does not exist is no error, and it still clears the log, which is what
  // removes the text of the earlier one.
  auto next = db_->DeleteSession("nobody");
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_EQ(next->residue, "");
  for (const std::string& secret : kSecrets) {
    // The markers belong to "gone", although the deletion that cleared them named another session.
    EXPECT_EQ(FilesHolding(dir_.path(), secret), std::vector<std::string>{}) << secret;
  }
}

// Eight writers save without pause while this thread reads 400 times. Under the 10 ms time-out, a
// read kept waiting by the stream of commits would fail as busy.
TEST_P(JournalStoreTest, ReadsSucceedDuringALongStreamOfCommits) {
  constexpr int kWriters = 8;
  constexpr int kReads = 400;
  std::atomic<bool> reading{true};
  std::vector<std::string> write_errors(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // The remainder by 2 spreads the writers over two sessions, four on w0, the one being read,
      // and four on w1.
      const std::string session = "w" + std::to_string(w % 2);
      // A writer stops at its first error, so that its slot keeps the message that explains the
      // failure.
      while (reading && write_errors[w].empty()) {
        if (Status s = db_->SaveMessage(session, "user", "q"); !s) {
          write_errors[w] = s.error().message();
        }
      }
    });
  }
  std::vector<std::string> read_errors;
  std::size_t last_seen = 0;
  for (int r = 0; r < kReads; ++r) {
    auto messages = db_->LoadMessagesWithID("w0");
    auto summary = db_->LoadSummary("w0");
    if (!messages) read_errors.push_back("messages: " + messages.error().message());
    if (!summary) read_errors.push_back("summary: " + summary.error().message());
    if (messages) {
      // Nothing is deleted here, so the count can only grow; a drop would mean that a read saw an
      // older state than the one before it.
      EXPECT_GE(messages->size(), last_seen) << "a later read saw fewer rows";
      last_seen = messages->size();
    }
  }
  // Set after the last read, so that the commits last as long as the reads do, and before the
  // joins, which would otherwise not end.
  reading = false;
  for (std::thread& writer : writers) writer.join();

  EXPECT_EQ(read_errors, std::vector<std::string>{});
  EXPECT_EQ(write_errors, std::vector<std::string>(kWriters));
  EXPECT_GT(last_seen, 0u) << "the reads ran before any commit";
}

TEST_F(ShortBusyStoreTest, BatchWhoseCommitFailsFailsEachOfItsSavesAndStoresNone) {
  // The writer's own commit meets the reader below too; only the batch
  // matters.
  HeldWriter held(*db_);

  constexpr int kSaves = 6;
  // Starts with a text that is no result, so a save that has not written its outcome can be told
  // from one that succeeded with "".
  std::vector<std::string> errors(kSaves, "not returned");
  std::vector<std::thread> saves;
  for (int i = 0; i < kSaves; ++i) {
    saves.emplace_back([&, i] { errors[i] = ErrorOf(db_->SaveMessage("s", "user", "q")); });
  }
  // Gives the saves some ten seconds at least, 10000 waits of 1 ms, to reach the queue. All six
  // must be there before the writer is released, or they would not share one commit.
  for (int wait = 0; wait < 10000 && db_->pool().QueuedWrites() < kSaves; ++wait) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(db_->pool().QueuedWrites(), static_cast<std::size_t>(kSaves))
      << "the saves did not queue behind the writer";

  // A reader outside the process keeps its shared lock past the busy
  // time-out, so the batch's commit cannot take the exclusive lock.
  auto outside = Pool::Create(path_).value();
  auto reader = outside->Acquire().value();
  // BEGIN by itself takes no lock; the SELECT after it takes the shared one, which this open
  // transaction then keeps until COMMIT.
  ASSERT_TRUE(reader.Exec("BEGIN"));
  ASSERT_TRUE(reader.Exec("SELECT count(*) FROM history"));
  // Released only now, with the reader's lock in place; earlier, the batch could have committed
  // before the reader arrived.
  held.Release();
  for (std::thread& save : saves) save.join();
  // Ends the shared lock, without which the save further down would meet the same busy error.
  ASSERT_TRUE(reader.Exec("COMMIT"));

  // Every save of the batch gets the error of the shared commit, so no caller is told that a
  // message was stored when it was not.
  EXPECT_EQ(errors,
            std::vector<std::string>(kSaves, "The err is database is locked (5) (SQLITE_BUSY)"));
  EXPECT_EQ(RowCounts(), "0 history, 0 summaries");
  EXPECT_EQ(ErrorOf(db_->SaveMessage("s", "user", "after")), "")
      << "the writer stayed unusable after a failed commit";
  // The id is 1: the rollback took back the AUTOINCREMENT counter together with the six rows.
  EXPECT_EQ(Load("s"), (std::vector<StoredMessage>{{1, "user", "after"}}));
}

}  // namespace
}  // namespace noven
