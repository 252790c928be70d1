#include "noven/postgres_schema.h"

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

}  // namespace

platform::Status CreateSchema(platform::pg::Pool& pool) {
  return pool.InTransaction(Access::kWrites, [](Transaction& tx) -> platform::Status {
    auto locked = tx.Exec("SELECT pg_advisory_xact_lock($1, $2)",
                          {Param::Int32(kLockClass), Param::Int32(kSchemaLock)});
    if (!locked) return std::unexpected(locked.error());
    for (const char* sql : kCreateStatements) {
      if (auto created = tx.Exec(sql); !created) return std::unexpected(created.error());
    }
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
