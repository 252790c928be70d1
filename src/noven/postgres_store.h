// The conversation store in PostgreSQL, for any number of service instances
// sharing one database (tables: see postgres_schema.h).
//
// Ids are drawn when a row is inserted, not when it commits, so without care
// two saves of one session on two instances could commit out of id order,
// and a read between the two commits would see the later id without the
// earlier one; a summary built from that read would then claim (until_id) a
// row it never held. So a save takes the session's advisory lock before
// drawing its id and keeps it until it commits, and a read of the history
// takes the same lock, shared, before it reads. A session's rows therefore
// commit in id order, and every read sees a prefix of the session's history.
//
// Summaries need no lock: the upsert leaves one row per session, and the
// later commit stands.
//
// Failures carry PostgreSQL's or libpq's own text, without the password.
#ifndef NOVEN_POSTGRES_STORE_H_
#define NOVEN_POSTGRES_STORE_H_

#include <cstddef>
#include <memory>
#include <string_view>

#include "noven/store.h"
#include "platform/pg_pool.h"

namespace noven {

class PostgresStore final : public Store {
 public:
  // Connections each instance keeps open to the server.
  static constexpr std::size_t kConnections = 8;

  // Connects to the database at `url` (a postgres:// or postgresql:// URI),
  // opening all kConnections, and creates the tables if missing. On failure
  // no connection stays open.
  static platform::Result<std::unique_ptr<PostgresStore>> Open(std::string_view url);

  platform::Status Ping() override;
  void Close() override;

 protected:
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
  platform::Status DoDeleteSession(std::string_view sessionID) override;

 private:
  explicit PostgresStore(std::unique_ptr<platform::pg::Pool> pool) : pool_(std::move(pool)) {}
  std::unique_ptr<platform::pg::Pool> pool_;
};

}  // namespace noven

#endif  // NOVEN_POSTGRES_STORE_H_
