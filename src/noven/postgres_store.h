// The conversation store in PostgreSQL, for any number of service instances
// sharing one database (tables: see postgres_schema.h).
//
// Ids are drawn when a row is inserted, not when it commits, so without care
// two saves of one session on two instances could commit out of id order,
// and a read between the two commits would see the later id without the
// earlier one; a summary built from that read would then claim (until_id) a
// row it never held. So a save takes the session's advisory lock before
// drawing its ids and keeps it until its commit is visible to others
// (PostgreSQL releases a transaction's locks only after that). A session's
// rows therefore become visible in id order, and every read, which takes
// no lock, sees a prefix of the session's history.
//
// A turn (SaveTurn) is one statement, its own transaction: the lock and
// both rows, in one round trip. The statements every ask runs are
// prepared on each connection. A summary takes the lock shared, so that
// its check for the message it ends at cannot miss a deletion.
//
// Thread-safe: any number of request threads share the pool.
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
  platform::PoolUse ConnectionUse() override;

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
  platform::Status DoSaveTurn(std::string_view sessionID, std::string_view question,
                              std::string_view answer) override;
  platform::Result<Deletion> DoDeleteSession(std::string_view sessionID) override;

 private:
  explicit PostgresStore(std::unique_ptr<platform::pg::Pool> pool) : pool_(std::move(pool)) {}
  std::unique_ptr<platform::pg::Pool> pool_;
};

}  // namespace noven

#endif  // NOVEN_POSTGRES_STORE_H_
