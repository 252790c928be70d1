/*
 * Keeps conversation messages and per-session summaries in two SQLite tables, and appends event
 * lines to a separate text log. BuildDatabase has to succeed first, since the saves and loads
 * expect both tables to exist. Each of those checks its arguments, then goes through prepareQuery,
 * which borrows a connection from the shared pool and binds the values; the connection goes back
 * when the Query leaves scope. Errors travel up as return values. The event log uses no database
 * state.
 */
#include "noven/storage.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <initializer_list>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

namespace noven {

namespace {

using platform::Fail;
using platform::Ok;
using platform::sqlite::Connection;
using platform::sqlite::Statement;

// Kept byte for byte: SQLite stores this text in sqlite_master.
constexpr char kCreateHistory[] =
    "CREATE TABLE IF NOT EXISTS history (\n"
    "\t\tid INTEGER PRIMARY KEY AUTOINCREMENT,\n"
    "\t\tsession_id TEXT NOT NULL,\n"
    "\t\trole TEXT NOT NULL,\n"
    "\t\tcontent TEXT NOT NULL,\n"
    "\t\tcreated_at DATETIME DEFAULT CURRENT_TIMESTAMP \n"
    "\t);";

// The primary key on session_id holds a session to one row and is the conflict target that
// kUpsertSummary needs.
constexpr char kCreateSessionSummary[] =
    "CREATE TABLE IF NOT EXISTS session_summary(\n"
    "\t\tsession_id TEXT PRIMARY KEY,\n"
    "\t\tsummary_text TEXT NOT NULL,\n"
    "\t\tuntil_id INTEGER NOT NULL,\n"
    "\t\tupdate_at DATETIME DEFAULT CURRENT_TIMESTAMP \n"
    "\t);";

// Leaves out id and created_at so that SQLite fills them in; AUTOINCREMENT gives each new row an
// id above those used before, which makes id order the order of insertion.
constexpr char kInsertMessage[] = "INSERT INTO history (session_id,role,content) VALUES (?,?,?)";

// LoadMessagesWithID reads these columns by position (0, 1, 2), so a change of order here must be
// made there too.
constexpr char kSelectMessages[] =
    "SELECT id,role,content FROM history WHERE session_id = ? ORDER BY id ASC";

// The first save for a session inserts; a later one meets the existing key and overwrites the row.
// With until_id 40 stored, a save with 25 leaves 25. update_at is set explicitly because a column
// default applies only on insert.
constexpr char kUpsertSummary[] =
    "INSERT INTO session_summary (session_id,summary_text,until_id) \n"
    "\t\tVALUES (?,?,?)\n"
    "\t\tON CONFLICT(session_id) DO UPDATE SET \n"
    "\t\t  summary_text = excluded.summary_text,\n"
    "\t\t  until_id = excluded.until_id,\n"
    "\t\t  update_at = CURRENT_TIMESTAMP";

constexpr char kSelectSummary[] =
    "SELECT summary_text,until_id FROM session_summary WHERE session_id = ?";

constexpr std::string_view kRoles[] = {"user", "assistant"};

using Param = std::variant<std::string_view, std::int64_t>;

// A prepared statement together with the connection it runs on. The
// statement is declared last so it is finalized before the connection goes
// back to the pool.
struct Query {
  Connection conn;
  Statement stmt;
};

// Binds params in order to the ? marks of sql. On an early return the locals are destroyed in
// reverse order, so here too the statement goes before its connection.
Result<Query> prepareQuery(Database& db, std::string_view sql,
                           std::initializer_list<Param> params) {
  Result<Connection> conn = db.Acquire();
  if (!conn) return std::unexpected(conn.error());
  Result<Statement> stmt = Statement::Prepare(*conn, sql);
  if (!stmt) return std::unexpected(stmt.error());
  // SQLite counts parameters from 1 but result columns from 0: for kInsertMessage, session_id is
  // 1, role 2 and content 3.
  int index = 1;
  for (const Param& param : params) {
    Status bound = std::holds_alternative<std::string_view>(param)
                       ? stmt->BindText(index, std::get<std::string_view>(param))
                       : stmt->BindInt64(index, std::get<std::int64_t>(param));
    if (!bound) return std::unexpected(bound.error());
    ++index;
  }
  return Query{std::move(*conn), std::move(*stmt)};
}

// Runs a statement that returns no rows.
Status execute(Database& db, std::string_view sql, std::initializer_list<Param> params) {
  Result<Query> query = prepareQuery(db, sql, params);
  if (!query) return std::unexpected(query.error());
  // Step yields true for a row and false at the end. Rows are skipped, because the statement is
  // complete only when it has run to its end.
  for (;;) {
    Result<bool> row = query->stmt.Step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return Ok();
  }
}

Status createTable(Database& db, const char* sql) {
  Result<Connection> conn = db.Acquire();
  if (!conn) return std::unexpected(conn.error());
  return conn->Exec(sql);
}

// The match is exact and case-sensitive: "user" passes, "User" does not.
bool isKnownRole(std::string_view role) {
  for (std::string_view known : kRoles) {
    if (role == known) return true;
  }
  return false;
}

}  // namespace

Result<std::unique_ptr<Database>> BuildDatabase(const std::string& dbPath) {
  // SQLite itself takes an empty file name to mean a temporary database, deleted on close, so an
  // empty path is refused before anything is opened.
  if (dbPath.empty()) return Fail("The dbPath is empty");
  Result<std::unique_ptr<Database>> db = Database::Create(dbPath);
  if (!db) return Fail("The database isn't open,detail: " + db.error().message());
  Database& pool = **db;
  if (Status pinged = pool.Ping(); !pinged) {
    pool.Close();
    return Fail("The database didn't ping.detail: " + pinged.error().message());
  }
  // Runs on every start; a table that already exists is left as it is, even if its columns differ
  // from the text above.
  for (const char* sql : {kCreateHistory, kCreateSessionSummary}) {
    if (Status created = createTable(pool, sql); !created) {
      pool.Close();
      return Fail("The database open/created failed,detail: " + created.error().message());
    }
  }
  return db;
}

Status SaveMessage(Database& db, std::string_view sessionID, std::string_view role,
                   std::string_view content) {
  if (sessionID.empty() || content.empty()) return Fail("The Sessionid or Content is empty");
  if (!isKnownRole(role)) return Fail("The Role didn't exist,Please enter exist Role");
  Status saved = execute(db, kInsertMessage, {sessionID, role, content});
  if (!saved) return Fail("The err is " + saved.error().message());
  return Ok();
}

Result<std::vector<StoredMessage>> LoadMessagesWithID(Database& db, std::string_view sessionID) {
  if (sessionID.empty()) return Fail("The sessionID is rmpty");
  Result<Query> query = prepareQuery(db, kSelectMessages, {sessionID});
  if (!query) return std::unexpected(query.error());
  std::vector<StoredMessage> messages;
  for (;;) {
    Result<bool> row = query->stmt.Step();
    // A step that fails midway drops the messages read so far, so the caller gets the full history
    // or an error. A session without rows ends the loop at once with an empty vector.
    if (!row) return std::unexpected(row.error());
    if (!*row) return messages;
    messages.push_back(StoredMessage{.ID = query->stmt.ColumnInt64(0),
                                     .Role = query->stmt.ColumnText(1),
                                     .Content = query->stmt.ColumnText(2)});
  }
}

Status SaveSummary(Database& db, std::string_view sessionID, std::string_view summaryText,
                   std::int64_t untilID) {
  if (sessionID.empty() || summaryText.empty()) {
    return Fail("The sessionID or summaryText is empty");
  }
  return execute(db, kUpsertSummary, {sessionID, summaryText, untilID});
}

Result<SessionSummary> LoadSummary(Database& db, std::string_view sessionID) {
  if (sessionID.empty()) return Fail("The sessionID is empty");
  Result<Query> query = prepareQuery(db, kSelectSummary, {sessionID});
  if (!query) return std::unexpected(query.error());
  Result<bool> row = query->stmt.Step();
  if (!row) return std::unexpected(row.error());
  // SaveSummary refuses empty text, so an empty SummaryText tells the caller that no summary was
  // saved.
  if (!*row) return SessionSummary{};
  return SessionSummary{.SessionID = std::string(sessionID),
                        .SummaryText = query->stmt.ColumnText(0),
                        .UntilID = query->stmt.ColumnInt64(1)};
}

Status AppendEventLog(const std::string& logPath, std::string_view event,
                      std::span<const platform::kv::Value> attrs) {
  const int fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    // Copied at once, since building the message string could overwrite errno.
    const int error = errno;
    return Fail("open " + logPath + ": " + std::generic_category().message(error));
  }
  std::string line = "time=";
  line += platform::kv::FormatLocalTimestamp(std::chrono::system_clock::now());
  line += " level=INFO msg=";
  platform::kv::AppendText(line, event);
  platform::kv::AppendAttrs(line, attrs);
  line += '\n';
  // One write per line keeps concurrent appends from interleaving; a lost
  // or short line is accepted rather than reported.
  [[maybe_unused]] const ssize_t written = ::write(fd, line.data(), line.size());
  ::close(fd);
  return Ok();
}

}  // namespace noven
