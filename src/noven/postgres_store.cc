#include "noven/postgres_store.h"

#include <string>
#include <utility>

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

constexpr char kSelectMessages[] =
    "SELECT id, role, content FROM history WHERE session_id = $1 ORDER BY id";
constexpr char kSelectMessagesAfter[] =
    "SELECT id, role, content FROM history WHERE session_id = $1 AND id > $2 ORDER BY id";

constexpr char kUpsertSummary[] =
    "INSERT INTO session_summary (session_id, summary_text, until_id) VALUES ($1, $2, $3)\n"
    "ON CONFLICT (session_id) DO UPDATE SET\n"
    "  summary_text = excluded.summary_text,\n"
    "  until_id = excluded.until_id,\n"
    "  update_at = now()";

constexpr char kSelectSummary[] =
    "SELECT summary_text, until_id FROM session_summary WHERE session_id = $1";

constexpr char kSelectHistoryPage[] =
    "SELECT id, role, content, "
    "to_char(created_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"') "
    "FROM history WHERE session_id = $1 AND id > $2 ORDER BY id LIMIT $3";

constexpr char kDeleteHistory[] = "DELETE FROM history WHERE session_id = $1";
constexpr char kDeleteSummary[] = "DELETE FROM session_summary WHERE session_id = $1";

Status LockSession(Transaction& tx, const char* sql, std::string_view sessionID) {
  Result<Rows> locked = tx.Exec(
      sql, {Param::Int32(postgres::kLockClass), Param::Int32(postgres::SessionLockKey(sessionID))});
  if (!locked) return std::unexpected(locked.error());
  return Ok();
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
  return std::unique_ptr<PostgresStore>(new PostgresStore(std::move(*pool)));
}

void PostgresStore::Close() { pool_->Close(); }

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

Result<std::vector<StoredMessage>> PostgresStore::DoLoadMessages(
    std::string_view sessionID, std::optional<std::int64_t> afterID) {
  std::vector<StoredMessage> messages;
  Status read = pool_->InTransaction(Access::kReadOnly, [&](Transaction& tx) -> Status {
    messages.clear();
    // The lock comes first and the read after, in a statement of its own:
    // under read committed its snapshot is then taken once every save that
    // held the lock before us has committed.
    if (Status locked = LockSession(tx, kLockSessionShared, sessionID); !locked) return locked;
    Result<Rows> rows =
        afterID ? tx.Exec(kSelectMessagesAfter, {Param::Text(sessionID), Param::Int64(*afterID)})
                : tx.Exec(kSelectMessages, {Param::Text(sessionID)});
    if (!rows) return std::unexpected(rows.error());
    for (int row = 0; row < rows->size(); ++row) {
      Result<std::int64_t> id = rows->Int64(row, 0);
      if (!id) return std::unexpected(id.error());
      messages.push_back(StoredMessage{.ID = *id,
                                       .Role = std::string(rows->Bytes(row, 1)),
                                       .Content = std::string(rows->Bytes(row, 2))});
    }
    return Ok();
  });
  if (!read) return std::unexpected(read.error());
  return messages;
}

Status PostgresStore::DoSaveSummary(std::string_view sessionID, std::string_view summaryText,
                                    std::int64_t untilID) {
  return pool_->InTransaction(Access::kWrites, [&](Transaction& tx) -> Status {
    Result<Rows> upserted = tx.Exec(
        kUpsertSummary, {Param::Text(sessionID), Param::Bytes(summaryText), Param::Int64(untilID)});
    if (!upserted) return std::unexpected(upserted.error());
    return Ok();
  });
}

Result<std::optional<SessionSummary>> PostgresStore::DoLoadSummary(std::string_view sessionID) {
  std::optional<SessionSummary> summary;
  Status read = pool_->InTransaction(Access::kReadOnly, [&](Transaction& tx) -> Status {
    summary.reset();
    Result<Rows> rows = tx.Exec(kSelectSummary, {Param::Text(sessionID)});
    if (!rows) return std::unexpected(rows.error());
    if (rows->size() == 0) return Ok();
    Result<std::int64_t> until = rows->Int64(0, 1);
    if (!until) return std::unexpected(until.error());
    summary = SessionSummary{
        .SessionID = "", .SummaryText = std::string(rows->Bytes(0, 0)), .UntilID = *until};
    return Ok();
  });
  if (!read) return std::unexpected(read.error());
  return summary;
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

Result<std::vector<HistoryEntry>> PostgresStore::DoLoadHistoryPage(std::string_view sessionID,
                                                                   std::int64_t afterID,
                                                                   std::size_t limit) {
  std::vector<HistoryEntry> entries;
  Status read = pool_->InTransaction(Access::kReadOnly, [&](Transaction& tx) -> Status {
    entries.clear();
    // The same shared lock as a history read: a page never shows a later
    // id while an earlier one of the session is still to commit.
    if (Status locked = LockSession(tx, kLockSessionShared, sessionID); !locked) return locked;
    Result<Rows> rows =
        tx.Exec(kSelectHistoryPage, {Param::Text(sessionID), Param::Int64(afterID),
                                     Param::Int64(static_cast<std::int64_t>(limit))});
    if (!rows) return std::unexpected(rows.error());
    for (int row = 0; row < rows->size(); ++row) {
      Result<std::int64_t> id = rows->Int64(row, 0);
      if (!id) return std::unexpected(id.error());
      entries.push_back(HistoryEntry{.ID = *id,
                                     .Role = std::string(rows->Bytes(row, 1)),
                                     .Content = std::string(rows->Bytes(row, 2)),
                                     .CreatedAt = std::string(rows->Bytes(row, 3))});
    }
    return Ok();
  });
  if (!read) return std::unexpected(read.error());
  return entries;
}

// Under the session's lock, so a save of the session on another instance
// either commits before the deletion (and is deleted) or after it. Deleted
// rows stay in PostgreSQL's files until vacuum reclaims them; the README
// says so.
Status PostgresStore::DoDeleteSession(std::string_view sessionID) {
  return pool_->InTransaction(Access::kWrites, [&](Transaction& tx) -> Status {
    if (Status locked = LockSession(tx, kLockSession, sessionID); !locked) return locked;
    for (const char* sql : {kDeleteHistory, kDeleteSummary}) {
      Result<Rows> deleted = tx.Exec(sql, {Param::Text(sessionID)});
      if (!deleted) return std::unexpected(deleted.error());
    }
    return Ok();
  });
}

}  // namespace noven
