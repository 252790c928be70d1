/*
 * Builds and reads the JSON bodies that the ask tests work with, and looks into a SQLite database
 * through a connection of its own. StoredHistory and IntegrityCheck both open the file, prepare
 * one statement and step it to the end; owning pointers release both handles on each return path.
 * A statement is declared after its connection, so it is finalized first. QuestionOfPayload uses
 * throwing accessors, while SystemPromptOfPayload tests each step and falls back to an empty
 * string.
 */
#include "support/ask_probe.h"

#include <sqlite3.h>

#include <memory>

#include <boost/json/parse.hpp>

#include "platform/json_writer.h"

namespace noven_test {
namespace {

struct CloseDb {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct FinalizeStmt {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using DbPtr = std::unique_ptr<sqlite3, CloseDb>;
using StmtPtr = std::unique_ptr<sqlite3_stmt, FinalizeStmt>;

// Read-write without creation: a hot journal left by a killed writer can
// only be rolled back by a connection that may write.
DbPtr OpenExisting(const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  // Owned before the result is looked at, because SQLite usually hands back a handle even when
  // opening fails, and that handle must be closed too.
  DbPtr db(raw);
  if (rc != SQLITE_OK) return nullptr;
  // Waits up to 5000 ms for a lock another connection holds instead of failing at once with
  // SQLITE_BUSY.
  sqlite3_busy_timeout(db.get(), 5000);
  return db;
}

StmtPtr Prepare(sqlite3* db, const char* sql) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK) return nullptr;
  return StmtPtr(raw);
}

std::string Column(sqlite3_stmt* stmt, int column) {
  const auto* text = sqlite3_column_text(stmt, column);
  // The byte count keeps text with embedded NULs whole; NULL columns read as empty.
  return text == nullptr
             ? std::string()
             : std::string(reinterpret_cast<const char*>(text),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt, column)));
}

}  // namespace

std::string AskRequestBody(const std::string& session, const std::string& question) {
  platform::json::Writer w;
  w.BeginObject().Key("session_id").String(session).Key("question").String(question);
  return w.EndObject().Take();
}

std::string QuestionOfPayload(const std::string& payload) {
  const auto request = boost::json::parse(payload).as_object();
  return std::string(request.at("messages").as_array().back().at("content").as_string());
}

std::string SystemPromptOfPayload(const std::string& payload) {
  boost::system::error_code ec;
  const boost::json::value request = boost::json::parse(payload, ec);
  if (ec || !request.is_object()) return "";
  const boost::json::value* messages = request.as_object().if_contains("messages");
  if (messages == nullptr || !messages->is_array() || messages->as_array().empty()) return "";
  const boost::json::value& first = messages->as_array().front();
  const boost::json::value* content =
      first.is_object() ? first.as_object().if_contains("content") : nullptr;
  if (content == nullptr || !content->is_string()) return "";
  return std::string(content->as_string());
}

std::optional<std::vector<noven::StoredMessage>> StoredHistory(const std::string& db_path,
                                                               const std::string& session) {
  DbPtr db = OpenExisting(db_path);
  if (!db) return std::nullopt;
  StmtPtr stmt =
      Prepare(db.get(), "SELECT id, role, content FROM history WHERE session_id = ? ORDER BY id");
  if (!stmt) return std::nullopt;
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the binding does not depend on the lifetime
  // of session.
  sqlite3_bind_text(stmt.get(), 1, session.data(), static_cast<int>(session.size()),
                    SQLITE_TRANSIENT);
  std::vector<noven::StoredMessage> rows;
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    rows.push_back(
        {sqlite3_column_int64(stmt.get(), 0), Column(stmt.get(), 1), Column(stmt.get(), 2)});
  }
  // The loop also ends on errors; rows read before one are dropped, so a partial history is never
  // returned.
  if (rc != SQLITE_DONE) return std::nullopt;
  return rows;
}

std::string IntegrityCheck(const std::string& db_path) {
  DbPtr db = OpenExisting(db_path);
  if (!db) return "cannot open " + db_path;
  StmtPtr stmt = Prepare(db.get(), "PRAGMA integrity_check");
  if (!stmt) return std::string("cannot prepare: ") + sqlite3_errmsg(db.get());
  std::string verdict;
  int rc;
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    if (!verdict.empty()) verdict += "\n";
    verdict += Column(stmt.get(), 0);
  }
  if (rc != SQLITE_DONE) return std::string("check failed: ") + sqlite3_errmsg(db.get());
  return verdict;
}

}  // namespace noven_test
