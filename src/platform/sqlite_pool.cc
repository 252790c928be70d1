#include "platform/sqlite_pool.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/may_block.h"

namespace platform::sqlite {

namespace {

// What detail::TakeOpenFailure reports. Per thread, since a write's work
// runs on the thread that commits it, and no other thread's failure may
// count for it.
thread_local bool open_failed = false;

void NoteOpenFailure(int rc) {
  if ((rc & 0xff) == SQLITE_CANTOPEN) open_failed = true;
}

constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;

// A null data pointer would bind SQL NULL, not an empty text.
const char* TextData(std::string_view text) { return text.data() ? text.data() : ""; }

}  // namespace

bool detail::TakeOpenFailure() { return std::exchange(open_failed, false); }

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
    : pool_(other.pool_),
      db_(std::exchange(other.db_, nullptr)),
      on_loan_(other.on_loan_),
      read_turn_(std::move(other.read_turn_)) {}

Connection::~Connection() {
  // The turn ends first: the connection's statements are finalized by now,
  // so it holds no SQLite lock that a commit would wait for.
  if (read_turn_.owns_lock()) read_turn_.unlock();
  if (db_ == nullptr) return;
  if (on_loan_) {
    pool_->Release(db_);
  } else {
    sqlite3_close_v2(db_);
  }
}

std::chrono::milliseconds Connection::busy_timeout() const { return pool_->options_.busy_timeout; }

Status Connection::Exec(const char* sql) const {
  const int rc = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    NoteOpenFailure(rc);
    return Fail(ErrorText(rc, db_));
  }
  return Ok();
}

std::int64_t Connection::Changes() const { return sqlite3_changes64(db_); }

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
  return Statement(db, stmt, conn.busy_timeout());
}

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_),
      stmt_(std::exchange(other.stmt_, nullptr)),
      busy_timeout_(other.busy_timeout_),
      returned_row_(other.returned_row_) {}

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
  const auto budget = busy_timeout_;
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
    if (!retry) {
      NoteOpenFailure(rc);
      return Fail(ErrorText(rc, db_));
    }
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

Result<std::unique_ptr<Pool>> Pool::Create(std::string data_source, PoolOptions options) {
  // Connections are shared between threads; a library built without
  // mutexes cannot honour the serialized mode.
  if (sqlite3_threadsafe() == 0) {
    return Fail("sqlite3 library was built without thread safety");
  }
  return std::unique_ptr<Pool>(new Pool(std::move(data_source), options));
}

Pool::~Pool() { Close(); }

Result<sqlite3*> Pool::OpenConnection() {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(data_source_.c_str(), &db, kOpenFlags, nullptr);
  if (rc != SQLITE_OK) {
    std::string text = ErrorText(rc, db);
    sqlite3_close(db);
    return Fail(std::move(text));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, static_cast<int>(options_.busy_timeout.count()));
  return db;
}

Result<Connection> Pool::Acquire() {
  ExpectMayBlock("an SQLite write");
  {
    std::unique_lock<std::mutex> lock(mu_);
    // Counted only while blocked: the wait tests before it releases the lock.
    ++waiting_;
    returned_.wait(lock, [this] { return closed_ || !idle_.empty() || open_ < kMaxOpen; });
    --waiting_;
    if (closed_) return Fail("sql: database is closed");
    if (!idle_.empty()) {
      sqlite3* db = idle_.back();
      idle_.pop_back();
      return Connection(this, db);
    }
    ++open_;  // the slot is ours while the file is opened, outside the lock
  }
  Result<sqlite3*> db = OpenConnection();
  if (!db) {
    Forget();
    return std::unexpected(db.error());
  }
  return Connection(this, *db);
}

Result<Connection> Pool::AcquireForRead() {
  ExpectMayBlock("an SQLite read");
  // The connection comes first: a read that holds its turn while it waits
  // for a connection would hold up the commits for nothing.
  Result<Connection> conn = Acquire();
  if (!conn || options_.wal) return conn;
  conn->read_turn_ = std::shared_lock<TurnLock>(turns_);
  return conn;
}

void Pool::Forget() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    --open_;
  }
  returned_.notify_one();
}

PoolUse Pool::Use() {
  PoolUse use;
  {
    std::lock_guard<std::mutex> lock(mu_);
    use.idle = idle_.size();
    use.in_use = open_ - idle_.size();
    use.waiting = waiting_;
  }
  use.waiting += QueuedWrites();
  return use;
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

  {
    std::unique_lock<std::mutex> lock(write_mu_);
    writer_closed_ = true;
    // A batch in progress finishes on the writer's connection first.
    write_done_.wait(lock, [this] { return !committing_; });
    writer_.reset();
    GiveUpSpareDescriptors();
  }
  write_done_.notify_all();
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
