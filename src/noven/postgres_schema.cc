#include "noven/postgres_schema.h"

#include <iterator>
#include <string>

namespace noven::postgres {

namespace {

using platform::pg::Access;
using platform::pg::Param;
using platform::pg::Transaction;

constexpr const char* kCreateStatements[] = {
    "CREATE TABLE IF NOT EXISTS history (\n"
    "  id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,\n"
    "  session_id TEXT NOT NULL,\n"
    "  role TEXT NOT NULL,\n"
    "  content BYTEA NOT NULL,\n"
    "  created_at TIMESTAMPTZ DEFAULT now()\n"
    ")",
    "CREATE INDEX IF NOT EXISTS history_session_id_id ON history (session_id, id)",
    "CREATE TABLE IF NOT EXISTS session_summary (\n"
    "  session_id TEXT PRIMARY KEY,\n"
    "  summary_text BYTEA NOT NULL,\n"
    "  until_id BIGINT NOT NULL,\n"
    "  update_at TIMESTAMPTZ DEFAULT now()\n"
    ")",
};

// One row at most: the key can only be true.
constexpr char kCreateVersionTable[] =
    "CREATE TABLE IF NOT EXISTS noven_schema (\n"
    "  single BOOLEAN PRIMARY KEY DEFAULT true CHECK (single),\n"
    "  version INTEGER NOT NULL\n"
    ")";

// The version the database records; 0 when it records none (new, or made
// before versions were recorded).
platform::Result<std::int64_t> RecordedVersion(Transaction& tx) {
  if (auto created = tx.Exec(kCreateVersionTable); !created) {
    return std::unexpected(created.error());
  }
  auto rows = tx.Exec("SELECT version::bigint FROM noven_schema");
  if (!rows) return std::unexpected(rows.error());
  if (rows->size() == 0) return 0;
  return rows->Int64(0, 0);
}

// Version 1: the tables as they were before versions were recorded. Each
// statement creates only what is missing, so it also adopts such a database.
platform::Status ToVersion1(Transaction& tx) {
  for (const char* sql : kCreateStatements) {
    if (auto created = tx.Exec(sql); !created) return std::unexpected(created.error());
  }
  return platform::Ok();
}

// Step i takes a database from version i to version i + 1. The next change
// of tables appends its step here and raises kSchemaVersion.
using Step = platform::Status (*)(Transaction&);
constexpr Step kSteps[] = {ToVersion1};
static_assert(std::size(kSteps) == static_cast<std::size_t>(kSchemaVersion),
              "one step per version");

}  // namespace

platform::Status CreateSchema(platform::pg::Pool& pool) {
  return pool.InTransaction(Access::kWrites, [](Transaction& tx) -> platform::Status {
    auto locked = tx.Exec("SELECT pg_advisory_xact_lock($1, $2)",
                          {Param::Int32(kLockClass), Param::Int32(kSchemaLock)});
    if (!locked) return std::unexpected(locked.error());
    auto recorded = RecordedVersion(tx);
    if (!recorded) return std::unexpected(recorded.error());
    const std::int64_t from = *recorded;
    if (from < 0) {
      return platform::Fail("the database's schema version " + std::to_string(from) +
                            " is not one any build writes");
    }
    if (from > kSchemaVersion) {
      return platform::Fail("the database's schema is version " + std::to_string(from) +
                            ", newer than this build's " + std::to_string(kSchemaVersion) +
                            "; run a build that knows it, or restore a backup from before "
                            "the upgrade");
    }
    if (from == kSchemaVersion) return platform::Ok();
    for (std::int64_t v = from; v < kSchemaVersion; ++v) {
      if (platform::Status ran = kSteps[v](tx); !ran) return ran;
    }
    auto recordedNow =
        from == 0 ? tx.Exec("INSERT INTO noven_schema (version) VALUES ($1)",
                            {Param::Int32(static_cast<std::int32_t>(kSchemaVersion))})
                  : tx.Exec("UPDATE noven_schema SET version = $1",
                            {Param::Int32(static_cast<std::int32_t>(kSchemaVersion))});
    if (!recordedNow) return std::unexpected(recordedNow.error());
    return platform::Ok();
  });
}

std::int32_t SessionLockKey(std::string_view sessionID) {
  std::uint32_t hash = 2166136261u;
  for (unsigned char byte : sessionID) {
    hash ^= byte;
    hash *= 16777619u;
  }
  return static_cast<std::int32_t>(hash);
}

}  // namespace noven::postgres
