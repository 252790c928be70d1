#include "noven/postgres_store.h"

#include <string>
#include <utility>
#include <vector>

#include "noven/postgres_schema.h"
#include "platform/pg_conninfo.h"

namespace noven {

namespace {

using platform::Fail;
using platform::Ok;
using platform::Result;
using platform::Status;
using platform::pg::Access;
using platform::pg::Param;
using platform::pg::Rows;
using platform::pg::Transaction;

constexpr char kLockSession[] = "SELECT pg_advisory_xact_lock($1, $2)";
constexpr char kLockSessionShared[] = "SELECT pg_advisory_xact_lock_shared($1, $2)";

constexpr char kInsertMessage[] =
    "INSERT INTO history (session_id, role, content) VALUES ($1, $2, $3)";

// A whole turn in one statement, run as its own transaction: the session's
// lock, then both rows. The sort draws every row of its input, the lock's
// included, before it hands on the first, so both ids are drawn under the
// lock, and in the order of n.
constexpr char kInsertTurn[] =
    "INSERT INTO history (session_id, role, content)\n"
    "SELECT $3::text, turn.role, turn.content\n"
    "FROM (SELECT pg_advisory_xact_lock($1::int4, $2::int4)) AS locked,\n"
    "  (VALUES (1, 'user', $4::bytea), (2, 'assistant', $5::bytea)) AS turn (n, role, content)\n"
    "ORDER BY turn.n";

constexpr char kSelectMessages[] =
    "SELECT id, role, content FROM history WHERE session_id = $1::text ORDER BY id";
constexpr char kSelectMessagesAfter[] =
    "SELECT id, role, content FROM history WHERE session_id = $1::text AND id > $2::int8 "
    "ORDER BY id";

// Returns a row only when it stored one: when the session still holds
// the message the summary ends at.
constexpr char kUpsertSummary[] =
    "INSERT INTO session_summary (session_id, summary_text, until_id)\n"
    "SELECT $1, $2, $3 WHERE EXISTS (SELECT 1 FROM history WHERE session_id = $1 AND id = $3)\n"
    "ON CONFLICT (session_id) DO UPDATE SET\n"
    "  summary_text = excluded.summary_text,\n"
    "  until_id = excluded.until_id,\n"
    "  update_at = now()\n"
    "RETURNING 1";

constexpr char kSelectSummary[] =
    "SELECT summary_text, until_id FROM session_summary WHERE session_id = $1::text";

constexpr char kSelectHistoryPage[] =
    "SELECT id, role, content, "
    "to_char(created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') "
    "FROM history WHERE session_id = $1::text AND id > $2::int8 ORDER BY id LIMIT $3::int8";

// What every ask runs: prepared once per connection.
const std::vector<std::string> kHotStatements = {kInsertTurn, kSelectMessages, kSelectMessagesAfter,
                                                 kSelectSummary};

constexpr char kDeleteHistory[] = "DELETE FROM history WHERE session_id = $1";
constexpr char kDeleteSummary[] = "DELETE FROM session_summary WHERE session_id = $1";

Status LockSession(Transaction& tx, const char* sql, std::string_view sessionID) {
  Result<Rows> locked = tx.Exec(
      sql, {Param::Int32(postgres::kLockClass), Param::Int32(postgres::SessionLockKey(sessionID))});
  if (!locked) return std::unexpected(locked.error());
  return Ok();
}

Result<std::vector<StoredMessage>> ToMessages(const Rows& rows) {
  std::vector<StoredMessage> messages;
  messages.reserve(static_cast<std::size_t>(rows.size()));
  for (int row = 0; row < rows.size(); ++row) {
    Result<std::int64_t> id = rows.Int64(row, 0);
    if (!id) return std::unexpected(id.error());
    messages.push_back(StoredMessage{.ID = *id,
                                     .Role = std::string(rows.Bytes(row, 1)),
                                     .Content = std::string(rows.Bytes(row, 2))});
  }
  return messages;
}

}  // namespace

Result<std::unique_ptr<PostgresStore>> PostgresStore::Open(std::string_view url) {
  if (!platform::pg::IsPostgresUri(url)) {
    return Fail("The database URL isn't a postgres:// or postgresql:// URI");
  }
  Result<std::unique_ptr<platform::pg::Pool>> pool = platform::pg::Pool::Open(
      {.conninfo = std::string(url), .size = kConnections, .application_name = "noven"});
  if (!pool) return Fail("The database isn't open,detail: " + pool.error().message());
  if (Status created = postgres::CreateSchema(**pool); !created) {
    (*pool)->Close();
    return Fail("The database open/created failed,detail: " + created.error().message());
  }
  // After the tables exist: preparing resolves the names they hold.
  if (Status prepared = (*pool)->Prepare(kHotStatements); !prepared) {
    (*pool)->Close();
    return Fail("The database open/created failed,detail: " + prepared.error().message());
  }
  return std::unique_ptr<PostgresStore>(new PostgresStore(std::move(*pool)));
}

void PostgresStore::Close() { pool_->Close(); }

platform::PoolUse PostgresStore::ConnectionUse() { return pool_->Use(); }

Status PostgresStore::DoSaveMessage(std::string_view sessionID, std::string_view role,
                                    std::string_view content) {
  return pool_->InTransaction(Access::kWrites, [&](Transaction& tx) -> Status {
    if (Status locked = LockSession(tx, kLockSession, sessionID); !locked) return locked;
    Result<Rows> inserted =
        tx.Exec(kInsertMessage, {Param::Text(sessionID), Param::Text(role), Param::Bytes(content)});
    if (!inserted) return std::unexpected(inserted.error());
    return Ok();
  });
}

Status PostgresStore::DoSaveTurn(std::string_view sessionID, std::string_view question,
                                 std::string_view answer) {
  Result<Rows> inserted = pool_->Run(
      Access::kWrites, kInsertTurn,
      {Param::Int32(postgres::kLockClass), Param::Int32(postgres::SessionLockKey(sessionID)),
       Param::Text(sessionID), Param::Bytes(question), Param::Bytes(answer)});
  if (!inserted) return std::unexpected(inserted.error());
  return Ok();
}

// One statement, without the lock: saves hold the session's lock until
// their commit is visible, so a session's rows become visible in id order
// and any snapshot holds a prefix of its history.
Result<std::vector<StoredMessage>> PostgresStore::DoLoadMessages(
    std::string_view sessionID, std::optional<std::int64_t> afterID) {
  Result<Rows> rows =
      afterID ? pool_->Run(Access::kReadOnly, kSelectMessagesAfter,
                           {Param::Text(sessionID), Param::Int64(*afterID)})
              : pool_->Run(Access::kReadOnly, kSelectMessages, {Param::Text(sessionID)});
  if (!rows) return std::unexpected(rows.error());
  return ToMessages(*rows);
}

// The shared lock comes first, in a statement of its own: the check's
// snapshot is then taken after any deletion of the session holding the
// lock has committed, and a deletion that comes later waits for this
// summary and removes it too.
Status PostgresStore::DoSaveSummary(std::string_view sessionID, std::string_view summaryText,
                                    std::int64_t untilID) {
  return pool_->InTransaction(Access::kWrites, [&](Transaction& tx) -> Status {
    if (Status locked = LockSession(tx, kLockSessionShared, sessionID); !locked) return locked;
    Result<Rows> upserted = tx.Exec(
        kUpsertSummary, {Param::Text(sessionID), Param::Bytes(summaryText), Param::Int64(untilID)});
    if (!upserted) return std::unexpected(upserted.error());
    if (upserted->size() == 0) return Fail(std::string(kSummaryOfMissingTurns));
    return Ok();
  });
}

Result<std::optional<SessionSummary>> PostgresStore::DoLoadSummary(std::string_view sessionID) {
  Result<Rows> rows = pool_->Run(Access::kReadOnly, kSelectSummary, {Param::Text(sessionID)});
  if (!rows) return std::unexpected(rows.error());
  if (rows->size() == 0) return std::nullopt;
  Result<std::int64_t> until = rows->Int64(0, 1);
  if (!until) return std::unexpected(until.error());
  return SessionSummary{
      .SessionID = "", .SummaryText = std::string(rows->Bytes(0, 0)), .UntilID = *until};
}

Status PostgresStore::Ping() {
  return pool_->InTransaction(Access::kReadOnly, [](Transaction& tx) -> Status {
    // Trivial, yet it fails where an ask would: both tables must be there.
    Result<Rows> rows =
        tx.Exec("SELECT (SELECT 1 FROM history LIMIT 1), (SELECT 1 FROM session_summary LIMIT 1)");
    if (!rows) return std::unexpected(rows.error());
    return Ok();
  });
}

// Without the lock, as a history read (see DoLoadMessages).
Result<std::vector<HistoryEntry>> PostgresStore::DoLoadHistoryPage(std::string_view sessionID,
                                                                   std::int64_t afterID,
                                                                   std::size_t limit) {
  Result<Rows> rows = pool_->Run(Access::kReadOnly, kSelectHistoryPage,
                                 {Param::Text(sessionID), Param::Int64(afterID),
                                  Param::Int64(static_cast<std::int64_t>(limit))});
  if (!rows) return std::unexpected(rows.error());
  std::vector<HistoryEntry> entries;
  for (int row = 0; row < rows->size(); ++row) {
    Result<std::int64_t> id = rows->Int64(row, 0);
    if (!id) return std::unexpected(id.error());
    entries.push_back(HistoryEntry{.ID = *id,
                                   .Role = std::string(rows->Bytes(row, 1)),
                                   .Content = std::string(rows->Bytes(row, 2)),
                                   .CreatedAt = std::string(rows->Bytes(row, 3))});
  }
  return entries;
}

// Under the session's lock, so a save of the session on another instance
// either commits before the deletion (and is deleted) or after it, and a
// summary's check either sees the deletion or is deleted with the rest.
// The rows are gone for every reader at once; their bytes stay in
// PostgreSQL's table files and WAL until vacuum and checkpoints have run,
// which the service cannot hasten (the README says so).
Result<Deletion> PostgresStore::DoDeleteSession(std::string_view sessionID) {
  Status deleted = pool_->InTransaction(Access::kWrites, [&](Transaction& tx) -> Status {
    if (Status locked = LockSession(tx, kLockSession, sessionID); !locked) return locked;
    for (const char* sql : {kDeleteHistory, kDeleteSummary}) {
      Result<Rows> gone = tx.Exec(sql, {Param::Text(sessionID)});
      if (!gone) return std::unexpected(gone.error());
    }
    return Ok();
  });
  if (!deleted) return std::unexpected(deleted.error());
  return Deletion{};
}

}  // namespace noven
