// A pool of SQLite connections to one database file. A connection is
// opened when an operation needs one and none is idle, up to kMaxOpen;
// beyond that, operations wait for one to come back. The lock is taken only
// to hand out and take back, never around SQL. Every connection is opened
// read-write with creation, URI names and the serialized threading mode,
// with extended result codes and a 5000 ms busy time-out.
//
// Why a cap: SQLite lets one connection write at a time and its busy
// handler retries by sleeping, unfairly, so with many connections writing
// at once some wait out the busy time-out and their rows are lost; each
// connection also keeps its own copy of the schema and page cache. Waiting
// here instead is first come, first served, and costs no memory.
#ifndef PLATFORM_SQLITE_POOL_H_
#define PLATFORM_SQLITE_POOL_H_

#include <cstddef>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace platform::sqlite {

// The text of an SQLite error: the generic text of `rc`, then ": " and the
// connection's own message when that differs, then " (rc)", then
// " (SQLITE_BUSY)" for result code 5. `db` may be null.
std::string ErrorText(int rc, sqlite3* db);

class Pool;

// A connection on loan from the pool; goes back when destroyed.
class Connection {
 public:
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;
  ~Connection();

  sqlite3* get() const { return db_; }

  // Runs SQL without parameters or results.
  Status Exec(const char* sql);

 private:
  friend class Pool;
  Connection(Pool* pool, sqlite3* db) : pool_(pool), db_(db) {}
  Pool* pool_;
  sqlite3* db_;
};

// One prepared statement; finalized when destroyed.
class Statement {
 public:
  static Result<Statement> Prepare(const Connection& conn, std::string_view sql);
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  ~Statement();

  // Parameters are numbered from 1.
  Status BindText(int index, std::string_view text);
  Status BindInt64(int index, std::int64_t value);

  // Advances: true when a row is ready, false when done. Before the first
  // row, a lock conflict that SQLite reports at once (rather than waiting,
  // which it does when waiting could deadlock) is retried within the busy
  // time-out, since the statement has done nothing yet.
  Result<bool> Step();

  // Columns are numbered from 0.
  std::int64_t ColumnInt64(int column) const;
  std::string ColumnText(int column) const;

 private:
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  bool returned_row_ = false;
};

class Pool {
 public:
  // Makes the pool; opens nothing and touches no file.
  static Result<std::unique_ptr<Pool>> Create(std::string data_source);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Hands out an idle connection, opens a new one, or waits for one to be
  // returned when kMaxOpen are open.
  Result<Connection> Acquire();

  // Obtains a connection and checks that it answers.
  Status Ping();

  // Closes every idle connection; connections on loan close when returned.
  // Operations waiting for a connection fail.
  void Close();

  // Connections open at once. Reads are short and writes take turns in
  // SQLite anyway, so a few serve any number of requests.
  static constexpr std::size_t kMaxOpen = 4;

 private:
  friend class Connection;
  explicit Pool(std::string data_source) : data_source_(std::move(data_source)) {}
  void Release(sqlite3* db);
  // Gives up the slot of a connection that was closed or never opened.
  void Forget();

  const std::string data_source_;
  std::mutex mu_;
  std::condition_variable returned_;
  std::vector<sqlite3*> idle_;
  std::size_t open_ = 0;  // idle or on loan, or being opened
  bool closed_ = false;
};

}  // namespace platform::sqlite

#endif  // PLATFORM_SQLITE_POOL_H_
