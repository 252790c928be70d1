// A fixed pool of PostgreSQL connections over libpq, and transactions on it.
//
// Every connection is opened by Open, before the pool is handed out; the
// number never changes. A caller waits at most acquire_timeout for one. A
// connection found broken (the server restarted, failed over, or ended the
// session) is closed and opened again in its slot when next taken, so the
// pool heals once the server is back. The lock is taken only to hand out and
// take back, never around I/O.
//
// Every piece of I/O is bounded: connecting (the TCP, TLS and login
// handshakes) by connect_timeout for each host tried, rounded up to whole
// seconds as libpq counts it, and replacing any connect_timeout in the
// string; each statement by the server's statement_timeout, which the pool
// sets on each connection, and on the client by the same time plus a grace,
// for a server that stops answering. A statement that outlives the client's
// bound leaves its connection in an unknown state, so it counts as broken.
// Host name lookup is the one wait left to the system resolver.
//
// Work runs inside InTransaction, which retries it once on a fresh
// connection when the connection broke and retrying cannot write twice:
// always for read-only work, and for writing work only when COMMIT had not
// been sent (a transaction that was never committed left nothing behind).
// A single statement may instead run alone, as its own transaction (Run):
// one round trip where a transaction takes three. Retried the same way,
// a writing statement only when it was not wholly sent.
//
// Statements given to Prepare are prepared on every connection, and on
// each one opened later, and any use of the same text runs the prepared
// one: the server then neither parses nor plans it again.
//
// Parameters are always bound, never spliced into SQL, and travel in binary
// form, so bytea values keep every byte, NUL included. Results come back in
// binary form too.
//
// Error texts are PostgreSQL's own ("ERROR: ... (SQLSTATE 57014)") or
// libpq's, with every spelling of the connection string's password removed.
// libpq's notices (e.g. "relation already exists, skipping") are dropped:
// they would go to standard error.
#ifndef PLATFORM_PG_POOL_H_
#define PLATFORM_PG_POOL_H_

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/error.h"
#include "platform/pg_conninfo.h"
#include "platform/pool_use.h"

struct pg_conn;
struct pg_result;

namespace platform::pg {

// One bound parameter. Text and Bytes refer to the caller's data, which must
// outlive the statement.
class Param {
 public:
  // A text value: the server checks its encoding and refuses NUL bytes.
  static Param Text(std::string_view text);
  // A bytea value: any bytes.
  static Param Bytes(std::string_view bytes);
  static Param Int64(std::int64_t value);
  static Param Int32(std::int32_t value);
  // SQL NULL, of the type the statement gives it (e.g. "$1::timestamp").
  static Param Null();

  unsigned int type() const { return type_; }
  const char* data() const;
  int size() const;

 private:
  Param(unsigned int type, std::string_view value) : type_(type), value_(value) {}
  unsigned int type_;
  std::string_view value_;  // unused for integers
  std::array<char, 8> number_{};
  int number_size_ = 0;
  bool null_ = false;
};

// The rows of one statement. Columns and rows are numbered from 0.
class Rows {
 public:
  explicit Rows(pg_result* result);
  int size() const;
  int columns() const;
  bool IsNull(int row, int column) const;
  // The raw value: the bytes of a text or bytea column.
  std::string_view Bytes(int row, int column) const;
  // A bigint column; an error for any other type or NULL.
  Result<std::int64_t> Int64(int row, int column) const;

 private:
  struct Clear {
    void operator()(pg_result* result) const;
  };
  std::unique_ptr<pg_result, Clear> result_;
};

struct PoolOptions {
  std::string conninfo{};  // a URI or keyword=value string, as libpq reads them
  std::size_t size = 4;
  // Shown in pg_stat_activity unless the connection string names one.
  std::string application_name{};
  std::chrono::milliseconds connect_timeout{5000};
  std::chrono::milliseconds statement_timeout{5000};
  std::chrono::milliseconds acquire_timeout{5000};
};

// What work does, which decides when it may be retried.
enum class Access { kReadOnly, kWrites };

class Pool;

// The statements of one InTransaction call, on one connection.
class Transaction {
 public:
  Result<Rows> Exec(const char* sql, std::initializer_list<Param> params = {});

 private:
  friend class Pool;
  Transaction(Pool& pool, pg_conn* conn) : pool_(pool), conn_(conn) {}
  Pool& pool_;
  pg_conn* conn_;
  bool broken_ = false;
};

class Pool {
 public:
  // Opens options.size connections; on failure closes those opened and
  // returns the first failure's text.
  static Result<std::unique_ptr<Pool>> Open(PoolOptions options);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Runs `work` between BEGIN (read committed) and COMMIT, or ROLLBACK when
  // it fails. `work` may run twice (see the top of this file), so it must
  // start from scratch each time, e.g. clear what it fills.
  Status InTransaction(Access access, const std::function<Status(Transaction&)>& work);

  // Prepares `statements` (SQL texts) on every connection, now and
  // whenever one is opened again. Their parameters' types are those the
  // server infers, so each parameter should carry a cast ("$1::bigint")
  // naming the type its Param sends. Called once, before the pool is
  // shared: the tables they name must exist by then.
  Status Prepare(const std::vector<std::string>& statements);

  // Runs one statement as a transaction of its own, committed when it
  // succeeds.
  Result<Rows> Run(Access access, const char* sql, std::initializer_list<Param> params = {});

  // Closes idle connections; those on loan close when they come back.
  // Callers waiting for a connection, and later ones, fail.
  void Close();

  // The connections on loan and idle (a slot whose connection broke and
  // waits to be opened again counts as neither), and the callers waiting.
  PoolUse Use();

  // `text` with the connection string's secrets removed.
  std::string Redact(std::string_view text) const { return redact_(text); }

 private:
  friend class Transaction;
  struct Attempt;
  explicit Pool(PoolOptions options);

  Result<pg_conn*> Connect() const;
  Result<pg_conn*> Take();
  void GiveBack(pg_conn* conn);
  Attempt RunOnce(pg_conn* conn, const std::function<Status(Transaction&)>& work);
  // `sent`, when given, tells whether the statement reached the server
  // whole (and so may have run).
  Result<Rows> Exec(pg_conn* conn, const char* sql, std::initializer_list<Param> params,
                    bool& broken, bool* sent = nullptr) const;
  Status PrepareAll(pg_conn* conn) const;
  // The name a statement of this text was prepared under; null if none.
  const std::string* PreparedName(const char* sql) const;

  const PoolOptions options_;
  const Redactor redact_;
  // SQL text to statement name; filled by Prepare, read-only after.
  std::unordered_map<std::string, std::string> prepared_names_;
  std::mutex mu_;
  std::condition_variable returned_;
  std::vector<pg_conn*> idle_;  // null: the slot's connection must be opened again
  std::size_t waiting_ = 0;     // callers blocked in Take
  bool closed_ = false;
};

}  // namespace platform::pg

#endif  // PLATFORM_PG_POOL_H_
