#include "platform/sqlite_pool.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string_view>
#include <thread>
#include <utility>

namespace platform::sqlite {

namespace {

constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
constexpr int kBusyTimeoutMs = 5000;

// A null data pointer would bind SQL NULL, not an empty text.
const char* TextData(std::string_view text) { return text.data() ? text.data() : ""; }

}  // namespace

std::string ErrorText(int rc, sqlite3* db) {
  const std::string generic = sqlite3_errstr(rc);
  std::string text = generic;
  // sqlite3_errmsg(nullptr) reports "out of memory", which would mislead.
  if (db != nullptr) {
    const char* own = sqlite3_errmsg(db);
    if (own != nullptr && generic != own) {
      text += ": ";
      text += own;
    }
  }
  text += " (" + std::to_string(rc) + ")";
  if (rc == SQLITE_BUSY) text += " (SQLITE_BUSY)";
  return text;
}

// Connection

Connection::Connection(Connection&& other) noexcept
    : pool_(other.pool_), db_(std::exchange(other.db_, nullptr)) {}

Connection::~Connection() {
  if (db_ != nullptr) pool_->Release(db_);
}

Status Connection::Exec(const char* sql) {
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Fail(ErrorText(rc, db_));
  return Ok();
}

// Statement

Result<Statement> Statement::Prepare(const Connection& conn, std::string_view sql) {
  sqlite3* db = conn.get();
  sqlite3_stmt* stmt = nullptr;
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return Fail("SQL text too long");
  }
  const int rc =
      sqlite3_prepare_v2(db, TextData(sql), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = ErrorText(rc, db);
    sqlite3_finalize(stmt);
    return Fail(std::move(text));
  }
  if (stmt == nullptr) return Fail("SQL text holds no statement");
  return Statement(db, stmt);
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Status Statement::BindText(int index, std::string_view text) {
  const int rc =
      sqlite3_bind_text64(stmt_, index, TextData(text), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return Fail(ErrorText(rc, db_));
  return Ok();
}

Status Statement::BindInt64(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return Fail(ErrorText(rc, db_));
  return Ok();
}

Result<bool> Statement::Step() {
  const auto start = std::chrono::steady_clock::now();
  const auto budget = std::chrono::milliseconds(kBusyTimeoutMs);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) {
      returned_row_ = true;
      return true;
    }
    if (rc == SQLITE_DONE) return false;
    // SQLite refuses a lock without calling the busy handler when one
    // connection holds a read lock and wants to write while another is
    // committing: waiting could deadlock. Our statements run alone in their
    // transaction, so starting over is safe and the other side's commit is
    // what we wait for. A statement that already returned rows is not
    // restarted, nor one whose busy handler has used up the time-out.
    const bool retry = rc == SQLITE_BUSY && !returned_row_ &&
                       std::chrono::steady_clock::now() - start + pause < budget;
    if (!retry) return Fail(ErrorText(rc, db_));
    sqlite3_reset(stmt_);
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

std::int64_t Statement::ColumnInt64(int column) const {
  return sqlite3_column_int64(stmt_, column);
}

std::string Statement::ColumnText(int column) const {
  // The pointer must be fetched before the length: fetching it may convert
  // the value and change its size.
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  const int size = sqlite3_column_bytes(stmt_, column);
  if (text == nullptr) return std::string();
  return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(size));
}

// Pool

Result<std::unique_ptr<Pool>> Pool::Create(std::string data_source) {
  // Connections are shared between threads; a library built without
  // mutexes cannot honour the serialized mode.
  if (sqlite3_threadsafe() == 0) {
    return Fail("sqlite3 library was built without thread safety");
  }
  return std::unique_ptr<Pool>(new Pool(std::move(data_source)));
}

Pool::~Pool() { Close(); }

Result<Connection> Pool::Acquire() {
  {
    std::unique_lock<std::mutex> lock(mu_);
    returned_.wait(lock, [this] { return closed_ || !idle_.empty() || open_ < kMaxOpen; });
    if (closed_) return Fail("sql: database is closed");
    if (!idle_.empty()) {
      sqlite3* db = idle_.back();
      idle_.pop_back();
      return Connection(this, db);
    }
    ++open_;  // the slot is ours while the file is opened, outside the lock
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(data_source_.c_str(), &db, kOpenFlags, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = ErrorText(rc, db);
    sqlite3_close(db);
    Forget();
    return Fail(std::move(text));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  return Connection(this, db);
}

void Pool::Forget() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    --open_;
  }
  returned_.notify_one();
}

Status Pool::Ping() {
  Result<Connection> conn = Acquire();
  if (!conn) return std::unexpected(conn.error());
  return Ok();
}

void Pool::Close() {
  std::vector<sqlite3*> idle;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= idle.size();
  }
  returned_.notify_all();
  for (sqlite3* db : idle) sqlite3_close_v2(db);
}

void Pool::Release(sqlite3* db) {
  // A connection left inside a transaction would keep its locks while idle.
  const bool reusable = sqlite3_get_autocommit(db) != 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (reusable && !closed_) {
      idle_.push_back(db);
      returned_.notify_one();
      return;
    }
  }
  sqlite3_close_v2(db);
  Forget();
}

}  // namespace platform::sqlite
