// The conversation store (one SQLite file, two tables) and the event log.
#ifndef NOVEN_STORAGE_H_
#define NOVEN_STORAGE_H_

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "noven/model.h"
#include "platform/error.h"
#include "platform/kv_line.h"
#include "platform/sqlite_pool.h"

namespace noven {

using platform::Result;
using platform::Status;

// The shared database handle: a pool of connections.
using Database = platform::sqlite::Pool;

// Opens (creating if missing) the database at `dbPath` and makes sure both
// tables exist. On failure no connection stays open.
Result<std::unique_ptr<Database>> BuildDatabase(const std::string& dbPath);

// Appends one message ("user" or "assistant") to a session's history.
Status SaveMessage(Database& db, std::string_view sessionID, std::string_view role,
                   std::string_view content);

// All of a session's messages, oldest first.
Result<std::vector<StoredMessage>> LoadMessagesWithID(Database& db, std::string_view sessionID);

// Stores or replaces a session's summary.
Status SaveSummary(Database& db, std::string_view sessionID, std::string_view summaryText,
                   std::int64_t untilID);

// A session's summary; an empty one (and no error) when it has none.
Result<SessionSummary> LoadSummary(Database& db, std::string_view sessionID);

// Appends one event line to the log at `logPath`. Fails only when the file
// cannot be opened; a failed write is not reported.
Status AppendEventLog(const std::string& logPath, std::string_view event,
                      std::span<const platform::kv::Value> attrs);

inline Status AppendEventLog(const std::string& logPath, std::string_view event,
                             std::initializer_list<platform::kv::Value> attrs) {
  return AppendEventLog(logPath, event, std::span<const platform::kv::Value>(attrs));
}

}  // namespace noven

#endif  // NOVEN_STORAGE_H_
