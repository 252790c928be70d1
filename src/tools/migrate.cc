/*
 * Copies the message history and session summaries of an SQLite file into an empty PostgreSQL
 * store, keeping ids and times. The source is checked and its highest id read before the target is
 * opened, and the tables are created before the copy starts. One transaction then locks the
 * tables, checks that they are empty, inserts row by row and moves the id sequence past the copied
 * ids. Each step adds to its error what it was doing.
 */
#include "tools/migrate.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <utility>

#include "noven/postgres_schema.h"
#include "platform/pg_conninfo.h"
#include "platform/pg_pool.h"
#include "platform/sqlite_pool.h"

namespace noven::migrate {

namespace {

using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;
using platform::pg::Param;
using platform::pg::Transaction;

// EXCLUSIVE lets running instances read but not write until we commit.
constexpr char kLockTargets[] = "LOCK TABLE history, session_summary IN EXCLUSIVE MODE";

// Both counts come back as columns 0 and 1 of a single row.
constexpr char kCountTargets[] =
    "SELECT (SELECT count(*) FROM history), (SELECT count(*) FROM session_summary)";

// A NULL time is read as empty text, which TimeOrNull turns back into NULL for the insert.
constexpr char kSelectHistory[] =
    "SELECT id, session_id, role, content, coalesce(created_at, '') FROM history ORDER BY id";

constexpr char kSelectSummaries[] =
    "SELECT session_id, summary_text, until_id, coalesce(update_at, '') FROM session_summary "
    "ORDER BY session_id";

// SQLite keeps its AUTOINCREMENT high-water mark here; it may exceed the
// largest id still present.
constexpr char kSelectHighestId[] =
    "SELECT max(coalesce((SELECT max(id) FROM history), 0), coalesce((SELECT seq FROM "
    "sqlite_sequence WHERE name = 'history'), 0))";

// SQLite creates sqlite_sequence only when a table with AUTOINCREMENT is made, so a file may lack
// it.
constexpr char kHasSequenceTable[] =
    "SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'sqlite_sequence'";

// OVERRIDING SYSTEM VALUE lets the source's ids be stored even in an identity column that
// otherwise generates its own. The time text is taken as UTC, so 10:00 means 10:00 UTC whatever
// the time zone of the database session.
constexpr char kInsertMessage[] =
    "INSERT INTO history (id, session_id, role, content, created_at) OVERRIDING SYSTEM VALUE "
    "VALUES ($1, $2, $3, $4, $5::timestamp AT TIME ZONE 'UTC')";

constexpr char kInsertSummary[] =
    "INSERT INTO session_summary (session_id, summary_text, until_id, update_at) "
    "VALUES ($1, $2, $3, $4::timestamp AT TIME ZONE 'UTC')";

// Inserts with explicit ids don't move the sequence, so without this new messages would collide
// with copied ones. setval marks its value as used: after 41, the next id is 42.
constexpr char kAdvanceIdentity[] = "SELECT setval(pg_get_serial_sequence('history', 'id'), $1)";

// A missing time stays missing rather than becoming the copy's time.
Param TimeOrNull(const std::string& text) {
  return text.empty() ? Param::Null() : Param::Text(text);
}

Status Check(const Result<platform::pg::Rows>& done, std::string_view what) {
  if (!done) return Fail(std::string(what) + ": " + done.error().message());
  return Ok();
}

// Runs an SQLite query and hands each row to `row`, which may stop the
// walk by failing.
Status EachRow(platform::sqlite::Pool& source, const char* sql,
               const std::function<Status(const platform::sqlite::Statement&)>& row) {
  // The connection is declared before the statement, so the statement is finalized first and the
  // connection goes back to the pool after it, on every way out.
  Result<platform::sqlite::Connection> conn = source.Acquire();
  if (!conn) return Fail("reading SQLite: " + conn.error().message());
  auto stmt = platform::sqlite::Statement::Prepare(*conn, sql);
  if (!stmt) return Fail("reading SQLite: " + stmt.error().message());
  for (;;) {
    Result<bool> more = stmt->Step();
    if (!more) return Fail("reading SQLite: " + more.error().message());
    if (!*more) return Ok();
    if (Status handled = row(*stmt); !handled) return handled;
  }
}

// Returns the highest id ever recorded, not just the highest still present: if the largest
// remaining id is 7 but the sequence table says 12, the result is 12. An empty history without a
// recorded mark gives 0.
Result<std::int64_t> HighestId(platform::sqlite::Pool& source) {
  bool has_sequence = false;
  Status checked = EachRow(source, kHasSequenceTable, [&](const auto& stmt) {
    has_sequence = stmt.ColumnInt64(0) > 0;
    return Ok();
  });
  if (!checked) return std::unexpected(checked.error());
  std::int64_t highest = 0;
  // A query that names a missing table fails when it is prepared, so the choice is made here and
  // not inside the SQL.
  Status read =
      EachRow(source, has_sequence ? kSelectHighestId : "SELECT coalesce(max(id), 0) FROM history",
              [&](const auto& stmt) {
                highest = stmt.ColumnInt64(0);
                return Ok();
              });
  if (!read) return std::unexpected(read.error());
  return highest;
}

// The answer holds until the commit only because the caller has already locked both tables against
// other writers.
Status RefuseNonEmpty(Transaction& tx) {
  auto counts = tx.Exec(kCountTargets);
  if (Status ok = Check(counts, "counting the target's rows"); !ok) return ok;
  auto messages = counts->Int64(0, 0);
  auto summaries = counts->Int64(0, 1);
  if (!messages || !summaries) return Fail("counting the target's rows: unexpected result");
  if (*messages == 0 && *summaries == 0) return Ok();
  return Fail("The target database already holds " + std::to_string(*messages) + " messages and " +
              std::to_string(*summaries) +
              " summaries; noven-migrate copies only into an empty store, so nothing was copied");
}

Status CopyRows(platform::sqlite::Pool& source, Transaction& tx, Copied& copied) {
  // Counting starts afresh on each call, so rows of an earlier attempt would not be added in.
  copied = Copied{};
  Status history = EachRow(source, kSelectHistory, [&](const auto& stmt) -> Status {
    const std::int64_t id = stmt.ColumnInt64(0);
    const std::string session = stmt.ColumnText(1);
    const std::string role = stmt.ColumnText(2);
    const std::string content = stmt.ColumnText(3);
    const std::string created = stmt.ColumnText(4);
    auto inserted =
        tx.Exec(kInsertMessage, {Param::Int64(id), Param::Text(session), Param::Text(role),
                                 Param::Bytes(content), TimeOrNull(created)});
    if (Status ok = Check(inserted, "copying message " + std::to_string(id)); !ok) return ok;
    ++copied.messages;
    return Ok();
  });
  if (!history) return history;
  return EachRow(source, kSelectSummaries, [&](const auto& stmt) -> Status {
    const std::string session = stmt.ColumnText(0);
    const std::string text = stmt.ColumnText(1);
    const std::string updated = stmt.ColumnText(3);
    auto inserted =
        tx.Exec(kInsertSummary, {Param::Text(session), Param::Bytes(text),
                                 Param::Int64(stmt.ColumnInt64(2)), TimeOrNull(updated)});
    if (Status ok = Check(inserted, "copying the summary of session " + session); !ok) return ok;
    ++copied.summaries;
    return Ok();
  });
}

}  // namespace

Result<Copied> CopySqliteToPostgres(const std::string& sqlite_path, std::string_view url) {
  // With an error code passed in, a path that can't be examined yields false instead of an
  // exception, and gets the same message as a missing file.
  std::error_code error;
  // Opening a missing file would create an empty database and copy nothing.
  if (!std::filesystem::is_regular_file(sqlite_path, error)) {
    return Fail("The SQLite database " + sqlite_path + " doesn't exist or isn't a file");
  }
  if (!platform::pg::IsPostgresUri(url)) {
    return Fail("The target isn't a postgres:// or postgresql:// URI");
  }
  auto source = platform::sqlite::Pool::Create(sqlite_path);
  if (!source) return Fail("opening SQLite: " + source.error().message());
  // Reading this first means that a file without a readable history table fails before the target
  // is touched.
  Result<std::int64_t> highest = HighestId(**source);
  if (!highest) return std::unexpected(highest.error());

  platform::pg::PoolOptions options;
  options.conninfo = std::string(url);
  // One connection is enough: the schema is created first, and then the whole copy runs in a
  // single transaction.
  options.size = 1;
  options.application_name = "noven-migrate";
  auto target = platform::pg::Pool::Open(std::move(options));
  if (!target) return Fail("connecting to PostgreSQL: " + target.error().message());
  // The lock below names these tables, so they must exist by then. This runs outside the copy's
  // transaction, so a refused or failed copy can leave empty tables behind.
  if (Status created = postgres::CreateSchema(**target); !created) {
    return Fail("creating the tables: " + created.error().message());
  }

  Copied copied;
  Status done =
      (*target)->InTransaction(platform::pg::Access::kWrites, [&](Transaction& tx) -> Status {
        // The lock must come before the count. Otherwise a running instance could insert a row
        // after the tables were found empty.
        if (Status ok = Check(tx.Exec(kLockTargets), "locking the target's tables"); !ok) {
          return ok;
        }
        if (Status empty = RefuseNonEmpty(tx); !empty) return empty;
        if (Status rows = CopyRows(**source, tx, copied); !rows) return rows;
        // Zero means that there is no id to move past, and setval would refuse it, since such a
        // sequence starts at 1 by default. PostgreSQL doesn't undo setval on rollback, so it comes
        // last, once all rows are in.
        if (*highest == 0) return Ok();
        return Check(tx.Exec(kAdvanceIdentity, {Param::Int64(*highest)}),
                     "advancing the id sequence");
      });
  (*target)->Close();
  (*source)->Close();
  if (!done) return std::unexpected(done.error());
  return copied;
}

}  // namespace noven::migrate
