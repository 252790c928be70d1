// The conversation store in one SQLite file: table `history` (every message)
// and table `session_summary` (one summary per session), the embedded
// default that a user who configures nothing gets.
#ifndef NOVEN_SQLITE_STORE_H_
#define NOVEN_SQLITE_STORE_H_

#include <memory>
#include <string>

#include "noven/store.h"
#include "platform/sqlite_pool.h"

namespace noven {

class SqliteStore final : public Store {
 public:
  // The pool must already hold both tables (see BuildDatabase).
  explicit SqliteStore(std::unique_ptr<platform::sqlite::Pool> pool) : pool_(std::move(pool)) {}

  platform::Status Ping() override;
  void Close() override { pool_->Close(); }

  // The connections behind the store, for tests and tools that look at the
  // file itself.
  platform::sqlite::Pool& pool() { return *pool_; }

 private:
  platform::Status DoSaveMessage(std::string_view sessionID, std::string_view role,
                                 std::string_view content) override;
  platform::Result<std::vector<StoredMessage>> DoLoadMessages(std::string_view sessionID) override;
  platform::Status DoSaveSummary(std::string_view sessionID, std::string_view summaryText,
                                 std::int64_t untilID) override;
  platform::Result<std::optional<SessionSummary>> DoLoadSummary(
      std::string_view sessionID) override;
  platform::Result<std::vector<HistoryEntry>> DoLoadHistoryPage(std::string_view sessionID,
                                                                std::int64_t afterID,
                                                                std::size_t limit) override;
  platform::Status DoDeleteSession(std::string_view sessionID) override;

  std::unique_ptr<platform::sqlite::Pool> pool_;
};

// Opens (creating if missing) the database at `dbPath` and makes sure both
// tables exist. On failure no connection stays open.
platform::Result<std::unique_ptr<SqliteStore>> BuildDatabase(const std::string& dbPath);

}  // namespace noven

#endif  // NOVEN_SQLITE_STORE_H_
