#include "noven/sqlite_store.h"

#include <chrono>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <variant>

namespace noven {

namespace {

using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;
using platform::sqlite::Connection;
using platform::sqlite::Pool;
using platform::sqlite::Statement;

// Kept byte for byte: SQLite stores this text in sqlite_master.
constexpr char kCreateHistory[] =
    "CREATE TABLE IF NOT EXISTS history (\n"
    "\t\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "\t\tsession_id TEXT NOT NULL,\n"
    "\t\trole TEXT NOT NULL,\n"
    "\t\tcontent TEXT NOT NULL,\n"
    "\t\tcreated_at DATETIME DEFAULT CURRENT_TIMESTAMP \n"
    "\t);";

constexpr char kCreateSessionSummary[] =
    "CREATE TABLE IF NOT EXISTS session_summary(\n"
    "\t\tsession_id TEXT PRIMARY KEY,\n"
    "\t\tsummary_text TEXT NOT NULL,\n"
    "\t\tuntil_id INTEGER NOT NULL,\n"
    "\t\tupdate_at DATETIME DEFAULT CURRENT_TIMESTAMP \n"
    "\t);";

// Every ask reads its session's messages in id order; without this index
// each of those reads scans the whole table under a shared lock.
constexpr char kCreateHistoryIndex[] =
    "CREATE INDEX IF NOT EXISTS history_session_id ON history (session_id, id)";

constexpr char kRollbackJournal[] = "PRAGMA journal_mode = DELETE";
constexpr char kWalJournal[] = "PRAGMA journal_mode = WAL";

constexpr char kInsertMessage[] = "INSERT INTO history (session_id,role,content) VALUES (?,?,?)";

constexpr char kSelectMessages[] =
    "SELECT id,role,content FROM history WHERE session_id = ? ORDER BY id ASC";
constexpr char kSelectMessagesAfter[] =
    "SELECT id,role,content FROM history WHERE session_id = ? AND id > ? ORDER BY id ASC";

// Stores nothing unless the session still holds the message the summary
// ends at; the SELECT's WHERE also keeps SQLite from reading ON CONFLICT
// as a join's ON.
constexpr char kUpsertSummary[] =
    "INSERT INTO session_summary (session_id,summary_text,until_id) \n"
    "\t\tSELECT ?1,?2,?3 WHERE EXISTS "
    "(SELECT 1 FROM history WHERE session_id = ?1 AND id = ?3)\n"
    "\t\tON CONFLICT(session_id) DO UPDATE SET \n"
    "\t\t  summary_text = excluded.summary_text,\n"
    "\t\t  until_id = excluded.until_id,\n"
    "\t\t  update_at = CURRENT_TIMESTAMP";

constexpr char kSelectSummary[] =
    "SELECT summary_text,until_id FROM session_summary WHERE session_id = ?";

// The stored time is SQLite's CURRENT_TIMESTAMP, UTC as "YYYY-MM-DD
// HH:MM:SS"; shown as ISO 8601 with its zone.
constexpr char kSelectHistoryPage[] =
    "SELECT id,role,content,strftime('%Y-%m-%dT%H:%M:%SZ',created_at) FROM history "
    "WHERE session_id = ? AND id > ? ORDER BY id ASC LIMIT ?";

constexpr char kDeleteHistory[] = "DELETE FROM history WHERE session_id = ?";
constexpr char kDeleteSummary[] = "DELETE FROM session_summary WHERE session_id = ?";

// Copies every page of the write-ahead log into the file and cuts the log
// to zero bytes. One row: busy (1 while readers kept it from finishing),
// then the log's frames and those copied.
constexpr char kTruncateLog[] = "PRAGMA wal_checkpoint(TRUNCATE)";

// Trivial, yet it fails where an ask would: both tables must be there.
constexpr char kProbeTables[] =
    "SELECT (SELECT 1 FROM history LIMIT 1), (SELECT 1 FROM session_summary LIMIT 1)";

using Param = std::variant<std::string_view, std::int64_t>;

Status bindAll(Statement& stmt, std::initializer_list<Param> params) {
  int index = 1;
  for (const Param& param : params) {
    Status bound = std::holds_alternative<std::string_view>(param)
                       ? stmt.BindText(index, std::get<std::string_view>(param))
                       : stmt.BindInt64(index, std::get<std::int64_t>(param));
    if (!bound) return bound;
    ++index;
  }
  return Ok();
}

// A prepared statement together with the connection it runs on and that
// connection's read turn. The statement is declared last so it is finalized
// before the turn ends and the connection goes back to the pool.
struct Query {
  Connection conn;
  Statement stmt;
};

Result<Query> prepareRead(Pool& db, std::string_view sql, std::initializer_list<Param> params) {
  Result<Connection> conn = db.AcquireForRead();
  if (!conn) return std::unexpected(conn.error());
  Result<Statement> stmt = Statement::Prepare(*conn, sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (Status bound = bindAll(*stmt, params); !bound) return std::unexpected(bound.error());
  return Query{std::move(*conn), std::move(*stmt)};
}

// Runs a statement that returns no rows on the writer's connection.
Status run(const Connection& conn, std::string_view sql, std::initializer_list<Param> params) {
  Result<Statement> stmt = Statement::Prepare(conn, sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (Status bound = bindAll(*stmt, params); !bound) return bound;
  for (;;) {
    Result<bool> row = stmt->Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return Ok();
  }
}

// Runs a statement that returns no rows in the pool's next write
// transaction. The parameters are views: they stay valid because Write
// returns only once the statement has run.
Status write(Pool& db, std::string_view sql, std::initializer_list<Param> params) {
  return db.Write([&](const Connection& conn) -> Status { return run(conn, sql, params); });
}

// Runs `work` inside a savepoint of the batch's transaction: the batch
// undoes only a failed statement, and work of several statements must
// leave nothing of itself behind when a later one fails.
Status allOrNothing(const Connection& conn, const std::function<Status()>& work) {
  if (Status begun = conn.Exec("SAVEPOINT together"); !begun) return begun;
  Status done = work();
  if (!done) (void)conn.Exec("ROLLBACK TO together");
  // Releasing after a rollback ends the savepoint; when SQLite has rolled
  // back the whole transaction there is nothing left to release, and the
  // batch sees that for itself.
  (void)conn.Exec("RELEASE together");
  return done;
}

// Runs `work` with secure_delete on: SQLite then overwrites what the work
// frees (a deleted row, the old text of a replaced summary) with zeros, so
// a learner's text does not linger in free space of the file. The pragma
// belongs to the writer's connection and costs on every write, so it is
// switched off again at once.
Status zeroingFreedSpace(const Connection& conn, const std::function<Status()>& work) {
  if (Status on = conn.Exec("PRAGMA secure_delete = ON"); !on) return on;
  Status done = work();
  (void)conn.Exec("PRAGMA secure_delete = OFF");
  return done;
}

Status execOnce(Pool& db, const char* sql) {
  Result<Connection> conn = db.Acquire();
  if (!conn) return std::unexpected(conn.error());
  return conn->Exec(sql);
}

// SQLite answers a journal mode it cannot use (WAL on a file system without
// shared memory) with the mode it kept, not with an error.
Status setJournalMode(Pool& db, bool wal) {
  Result<Connection> conn = db.Acquire();
  if (!conn) return std::unexpected(conn.error());
  Result<Statement> stmt = Statement::Prepare(*conn, wal ? kWalJournal : kRollbackJournal);
  if (!stmt) return std::unexpected(stmt.error());
  Result<bool> row = stmt->Step();
  if (!row) return std::unexpected(row.error());
  const std::string want = wal ? "wal" : "delete";
  const std::string mode = *row ? stmt->ColumnText(0) : "";
  if (mode != want) return Fail("journal_mode is " + mode + ", not " + want);
  return Ok();
}

}  // namespace

Result<std::unique_ptr<SqliteStore>> BuildDatabase(const std::string& dbPath,
                                                   const platform::sqlite::PoolOptions& options) {
  if (dbPath.empty()) return Fail("The dbPath is empty");
  Result<std::unique_ptr<Pool>> db = Pool::Create(dbPath, options);
  if (!db) return Fail("The database isn't open,detail: " + db.error().message());
  Pool& pool = **db;
  if (Status pinged = pool.Ping(); !pinged) {
    pool.Close();
    return Fail("The database didn't ping.detail: " + pinged.error().message());
  }
  for (const char* sql : {kCreateHistory, kCreateSessionSummary}) {
    if (Status created = execOnce(pool, sql); !created) {
      pool.Close();
      return Fail("The database open/created failed,detail: " + created.error().message());
    }
  }
  // A history table of other columns still opens, as it always has; only
  // the index is gone, and the caller is told.
  std::optional<platform::Error> indexProblem;
  if (Status indexed = execOnce(pool, kCreateHistoryIndex); !indexed) {
    indexProblem = indexed.error();
  }
  // The journal mode is kept in the file, so it is set either way: a store
  // once run with the write-ahead log returns to the rollback journal.
  if (Status journal = setJournalMode(pool, options.wal); !journal) {
    pool.Close();
    return Fail("The database open/created failed,detail: " + journal.error().message());
  }
  if (Status writer = pool.OpenWriter(); !writer) {
    pool.Close();
    return Fail("The database didn't ping.detail: " + writer.error().message());
  }
  return std::make_unique<SqliteStore>(std::move(*db), std::move(indexProblem));
}

Status SqliteStore::DoSaveMessage(std::string_view sessionID, std::string_view role,
                                  std::string_view content) {
  return write(*pool_, kInsertMessage, {sessionID, role, content});
}

// One entry of the ordered write path: the writer runs entries one after
// another, so no other row takes an id between the two.
Status SqliteStore::DoSaveTurn(std::string_view sessionID, std::string_view question,
                               std::string_view answer) {
  return pool_->Write([&](const Connection& conn) -> Status {
    return allOrNothing(conn, [&]() -> Status {
      if (Status asked = run(conn, kInsertMessage, {sessionID, "user", question}); !asked) {
        return asked;
      }
      return run(conn, kInsertMessage, {sessionID, "assistant", answer});
    });
  });
}

Result<std::vector<StoredMessage>> SqliteStore::DoLoadMessages(
    std::string_view sessionID, std::optional<std::int64_t> afterID) {
  Result<Query> query = afterID ? prepareRead(*pool_, kSelectMessagesAfter, {sessionID, *afterID})
                                : prepareRead(*pool_, kSelectMessages, {sessionID});
  if (!query) return std::unexpected(query.error());
  std::vector<StoredMessage> messages;
  for (;;) {
    Result<bool> row = query->stmt.Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return messages;
    messages.push_back(StoredMessage{.ID = query->stmt.ColumnInt64(0),
                                     .Role = query->stmt.ColumnText(1),
                                     .Content = query->stmt.ColumnText(2)});
  }
}

// The check and the upsert are one statement in the writer's transaction,
// which a deletion (also a write) cannot split.
Status SqliteStore::DoSaveSummary(std::string_view sessionID, std::string_view summaryText,
                                  std::int64_t untilID) {
  return pool_->Write([&](const Connection& conn) -> Status {
    return zeroingFreedSpace(conn, [&]() -> Status {
      if (Status saved = run(conn, kUpsertSummary, {sessionID, summaryText, untilID}); !saved) {
        return saved;
      }
      if (conn.Changes() == 0) return Fail(std::string(kSummaryOfMissingTurns));
      return Ok();
    });
  });
}

Result<std::optional<SessionSummary>> SqliteStore::DoLoadSummary(std::string_view sessionID) {
  Result<Query> query = prepareRead(*pool_, kSelectSummary, {sessionID});
  if (!query) return std::unexpected(query.error());
  Result<bool> row = query->stmt.Step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  return SessionSummary{.SessionID = {},
                        .SummaryText = query->stmt.ColumnText(0),
                        .UntilID = query->stmt.ColumnInt64(1)};
}

Status SqliteStore::Ping() {
  Result<Query> query = prepareRead(*pool_, kProbeTables, {});
  if (!query) return std::unexpected(query.error());
  Result<bool> row = query->stmt.Step();
  if (!row) return std::unexpected(row.error());
  return Ok();
}

Result<std::vector<HistoryEntry>> SqliteStore::DoLoadHistoryPage(std::string_view sessionID,
                                                                 std::int64_t afterID,
                                                                 std::size_t limit) {
  Result<Query> query = prepareRead(*pool_, kSelectHistoryPage,
                                    {sessionID, afterID, static_cast<std::int64_t>(limit)});
  if (!query) return std::unexpected(query.error());
  std::vector<HistoryEntry> entries;
  for (;;) {
    Result<bool> row = query->stmt.Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return entries;
    entries.push_back(HistoryEntry{.ID = query->stmt.ColumnInt64(0),
                                   .Role = query->stmt.ColumnText(1),
                                   .Content = query->stmt.ColumnText(2),
                                   .CreatedAt = query->stmt.ColumnText(3)});
  }
}

// Both tables in one write of the ordered path, zeroing what they free.
// In write-ahead-log mode the log still holds the rows as they were
// written, so the deletion ends by folding the log into the file and
// cutting it to nothing.
Result<Deletion> SqliteStore::DoDeleteSession(std::string_view sessionID) {
  Status deleted = pool_->Write([&](const Connection& conn) -> Status {
    return zeroingFreedSpace(conn, [&]() -> Status {
      for (const char* sql : {kDeleteHistory, kDeleteSummary}) {
        if (Status gone = run(conn, sql, {sessionID}); !gone) return gone;
      }
      return Ok();
    });
  });
  if (!deleted) return std::unexpected(deleted.error());
  if (!pool_->options().wal) return Deletion{};
  return Deletion{TruncateLog()};
}

// A reader whose snapshot is older than the deletion keeps the log's
// frames in use, so the checkpoint is tried again until the busy time-out
// (SQLite's own wait for readers counts within it). A log left whole is
// not a failed deletion: the rows are gone for every reader, and the next
// checkpoint (SQLite runs one as the log grows) finishes the job.
std::string SqliteStore::TruncateLog() {
  const auto deadline = std::chrono::steady_clock::now() + pool_->options().busy_timeout;
  std::string residue;
  for (;;) {
    residue = TruncateLogOnce();
    if (residue.empty() || std::chrono::steady_clock::now() >= deadline) return residue;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Empty once the log is cut to zero bytes; otherwise why it is not. On a
// connection of its own, outside the write path: a checkpoint cannot run
// inside the writer's transaction.
std::string SqliteStore::TruncateLogOnce() {
  Result<Connection> conn = pool_->Acquire();
  if (!conn) return conn.error().message();
  Result<Statement> stmt = Statement::Prepare(*conn, kTruncateLog);
  if (!stmt) return stmt.error().message();
  Result<bool> row = stmt->Step();
  if (!row) return row.error().message();
  if (*row && stmt->ColumnInt64(0) == 0) return "";
  return "the write-ahead log is still in use by a reader";
}

}  // namespace noven
