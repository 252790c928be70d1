// The conversation store in one SQLite file: table `history` (every message)
// and table `session_summary` (one summary per session), the embedded
// default that a user who configures nothing gets. A session's history is
// read through the index history_session_id on (session_id, id), so an ask
// costs the same at any store size. Saves (messages and summaries alike)
// go through the pool's ordered write path: they wait their turn in the
// process rather than in SQLite, and those waiting together commit
// together, each returning once its own rows are stored. A turn is one
// entry of that path, so its two rows take adjacent ids.
//
// A deletion leaves none of the session's text in the file: freed space is
// zeroed, and in write-ahead-log mode the log is checkpointed and cut to
// zero bytes before DeleteSession returns; when readers keep it in use
// past the busy time-out, the deletion still succeeds and its Deletion
// says that the log keeps a copy until the next checkpoint. Thread-safe.
#ifndef NOVEN_SQLITE_STORE_H_
#define NOVEN_SQLITE_STORE_H_

#include <memory>
#include <optional>
#include <string>

#include "noven/store.h"
#include "platform/sqlite_pool.h"

namespace noven {

class SqliteStore final : public Store {
 public:
  // The pool must already hold both tables (see BuildDatabase).
  // `indexProblem` says why the history index is missing, when it is.
  explicit SqliteStore(std::unique_ptr<platform::sqlite::Pool> pool,
                       std::optional<platform::Error> indexProblem = std::nullopt)
      : pool_(std::move(pool)), indexProblem_(std::move(indexProblem)) {}

  // Why the index on history(session_id, id) could not be made at start
  // (an existing history table of other columns), or nullopt when it is in
  // place. The store works without it, each read scanning the table; start-
  // up says so in the event log.
  const std::optional<platform::Error>& indexProblem() const { return indexProblem_; }

  platform::Status Ping() override;
  void Close() override { pool_->Close(); }
  platform::PoolUse ConnectionUse() override { return pool_->Use(); }

  // The connections behind the store, for tests and tools that look at the
  // file itself.
  platform::sqlite::Pool& pool() { return *pool_; }

 private:
  platform::Status DoSaveMessage(std::string_view sessionID, std::string_view role,
                                 std::string_view content) override;
  platform::Result<std::vector<StoredMessage>> DoLoadMessages(
      std::string_view sessionID, std::optional<std::int64_t> afterID) override;
  platform::Status DoSaveSummary(std::string_view sessionID, std::string_view summaryText,
                                 std::int64_t untilID) override;
  platform::Result<std::optional<SessionSummary>> DoLoadSummary(
      std::string_view sessionID) override;
  platform::Result<std::vector<HistoryEntry>> DoLoadHistoryPage(std::string_view sessionID,
                                                                std::int64_t afterID,
                                                                std::size_t limit) override;
  platform::Status DoSaveTurn(std::string_view sessionID, std::string_view question,
                              std::string_view answer) override;
  platform::Result<Deletion> DoDeleteSession(std::string_view sessionID) override;
  std::string TruncateLog();
  std::string TruncateLogOnce();

  std::unique_ptr<platform::sqlite::Pool> pool_;
  std::optional<platform::Error> indexProblem_;
};

// Opens (creating if missing) the database at `dbPath`, makes sure both
// tables exist, adds the history index when it is missing (a file written
// before it existed gets it here; building it over a large table takes a
// while, once), sets the journal mode and opens the writer's connection.
// The journal is SQLite's rollback journal (noven.db-journal, present only
// during a write) unless options.wal asks for the write-ahead log
// (noven.db-wal and noven.db-shm, kept beside the file while it is open):
// an operator's choice, for disks where syncs are slow. The tables
// themselves are never changed. On failure no connection stays open.
// The file records no schema version, so every change to it stays
// additive (CREATE ... IF NOT EXISTS): a file from any earlier build must
// open as it is (BuildDatabaseTest covers the first schema and today's).
platform::Result<std::unique_ptr<SqliteStore>> BuildDatabase(
    const std::string& dbPath, const platform::sqlite::PoolOptions& options = {});

}  // namespace noven

#endif  // NOVEN_SQLITE_STORE_H_
