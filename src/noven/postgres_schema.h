// The conversation store's tables in PostgreSQL, and the advisory locks that
// order a session's rows.
//
// Same tables and columns as in SQLite. Ids come from a BIGINT identity;
// history is indexed on (session_id, id), the order every read asks for.
// Message content and summary text are BYTEA: SQLite keeps any bytes in a
// TEXT column, NUL and invalid UTF-8 included, while PostgreSQL's text
// refuses both, and these two columns hold what learners and the model wrote.
//
// The schema's version sits in a one-row table, noven_schema. A database
// made before it existed (the tables without the version table) is version
// 1. A change of tables is a new version with its own step from the one
// before, run once, under the schema lock, by the first instance that starts
// on the older database.
//
// Advisory lock keys are (kLockClass, x): the class keeps them apart from
// other users of the same database.
#ifndef NOVEN_POSTGRES_SCHEMA_H_
#define NOVEN_POSTGRES_SCHEMA_H_

#include <cstdint>
#include <string_view>

#include "platform/error.h"
#include "platform/pg_pool.h"

namespace noven::postgres {

inline constexpr std::int32_t kLockClass = 0x4e4f564e;  // "NOVN"
inline constexpr std::int32_t kSchemaLock = 0;

// The version this build's tables are at.
inline constexpr std::int64_t kSchemaVersion = 1;

// Brings the database to kSchemaVersion: creates whatever of the tables and
// the index is missing, runs the steps from the version the database
// records, and records the new one. Fails, changing nothing, on a database
// of a newer version than this build knows: its tables may mean what this
// build cannot read or write correctly. Many instances may start at once;
// they take turns under (kLockClass, kSchemaLock), since concurrent
// CREATE ... IF NOT EXISTS can still collide on the catalog.
platform::Status CreateSchema(platform::pg::Pool& pool);

// The second half of a session's lock key: a 32-bit FNV-1a hash of its id.
// Computed here rather than by the server so that it never depends on the
// server's version; two sessions that share a key merely take turns.
std::int32_t SessionLockKey(std::string_view sessionID);

}  // namespace noven::postgres

#endif  // NOVEN_POSTGRES_SCHEMA_H_
