// Pre-fills the conversation store while the service is stopped, so that
// the growth benchmark can start from a table of a given size. Rows go in
// through the SQLite C API in one transaction; the tables are created by
// the service's own opening code, so the schema is exactly the service's.
//
//   history_fill --db=PATH --prefix=s --sessions=10000 --messages=10
//                [--content-bytes=160] [--summaries=1]
//
// Messages are written round-robin over the sessions (message 0 of every
// session, then message 1, ...), so a session's rows lie spread over the
// table as they do after real use. With --summaries=1, every session longer
// than eight messages also gets a summary covering all but its newest
// eight, the state a compressed session is in.
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/tools/flags.h"
#include "noven/context.h"
#include "noven/sqlite_store.h"

namespace {

bool Exec(sqlite3* db, const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &error) == SQLITE_OK) return true;
  std::fprintf(stderr, "%s: %s\n", sql, error != nullptr ? error : "?");
  sqlite3_free(error);
  return false;
}

// A prepared statement that is finalized on every way out.
class Prepared {
 public:
  Prepared(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr); }
  ~Prepared() { sqlite3_finalize(stmt_); }
  Prepared(const Prepared&) = delete;
  Prepared& operator=(const Prepared&) = delete;

  sqlite3_stmt* get() const { return stmt_; }

  // Binds texts and integers in order, runs once and resets.
  template <class... Args>
  bool Run(const Args&... args) {
    int index = 0;
    (Bind(++index, args), ...);
    const int rc = sqlite3_step(stmt_);
    sqlite3_reset(stmt_);
    return rc == SQLITE_DONE;
  }

 private:
  void Bind(int index, const std::string& text) {
    sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  }
  void Bind(int index, long long value) { sqlite3_bind_int64(stmt_, index, value); }

  sqlite3_stmt* stmt_ = nullptr;
};

struct Shape {
  std::string prefix;
  long long sessions;
  long long messages;
  std::size_t content_bytes;
  bool summaries;
};

std::string Content(long long session, long long message, std::size_t bytes) {
  std::string text =
      "message " + std::to_string(message) + " of session " + std::to_string(session) + ": ";
  while (text.size() < bytes) text += "lorem ipsum dolor sit amet ";
  text.resize(bytes);
  return text;
}

bool Fill(sqlite3* db, const Shape& shape) {
  Prepared insert(db, "INSERT INTO history (session_id,role,content) VALUES (?,?,?)");
  Prepared summary(db,
                   "INSERT OR REPLACE INTO session_summary (session_id,summary_text,until_id) "
                   "VALUES (?,?,?)");
  if (insert.get() == nullptr || summary.get() == nullptr) {
    std::fprintf(stderr, "prepare: %s\n", sqlite3_errmsg(db));
    return false;
  }
  const long long covered = shape.messages - static_cast<long long>(noven::RecentRawLimit);
  const std::string summary_text(1024, 's');
  std::vector<std::string> names;
  for (long long s = 0; s < shape.sessions; ++s) {
    names.push_back(shape.prefix + std::to_string(s));
  }
  for (long long m = 0; m < shape.messages; ++m) {
    const std::string role = m % 2 == 0 ? "user" : "assistant";
    for (long long s = 0; s < shape.sessions; ++s) {
      if (!insert.Run(names[s], role, Content(s, m, shape.content_bytes))) {
        std::fprintf(stderr, "insert: %s\n", sqlite3_errmsg(db));
        return false;
      }
      if (shape.summaries && m + 1 == covered &&
          !summary.Run(names[s], summary_text,
                       static_cast<long long>(sqlite3_last_insert_rowid(db)))) {
        std::fprintf(stderr, "summary: %s\n", sqlite3_errmsg(db));
        return false;
      }
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Flags flags(argc, argv);
  const std::string path = flags.Required("db");
  const Shape shape{flags.String("prefix", "s"), flags.Int("sessions", 0), flags.Int("messages", 0),
                    static_cast<std::size_t>(flags.Int("content-bytes", 160)),
                    flags.Int("summaries", 0) != 0};

  auto db = noven::BuildDatabase(path);
  if (!db) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), db.error().message().c_str());
    return 1;
  }
  const auto start = std::chrono::steady_clock::now();
  bool ok = false;
  {
    auto conn = (*db)->pool().Acquire();
    if (!conn) {
      std::fprintf(stderr, "connect: %s\n", conn.error().message().c_str());
      return 1;
    }
    ok = Exec(conn->get(), "BEGIN") && Fill(conn->get(), shape) && Exec(conn->get(), "COMMIT");
  }
  (*db)->Close();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("rows=%lld sessions=%lld seconds=%.2f\n", shape.sessions * shape.messages,
              shape.sessions, elapsed);
  return ok ? 0 : 1;
}
