// A pool of SQLite connections to one database file, and the one ordered
// path by which this process writes to it.
//
// Reads borrow a connection: one is opened when a read needs one and none
// is idle, up to kMaxOpen; beyond that, reads wait for one to come back.
// Every connection is opened read-write with creation, URI names and the
// serialized threading mode, with extended result codes and the busy
// time-out of the pool's options (5000 ms unless told otherwise).
//
// Writes go through Write(), on one connection of their own that is opened
// at start (OpenWriter) and kept. Why: SQLite lets one connection write at a
// time and its busy handler retries by sleeping, unfairly, so writers of the
// same process that meet there lose turns and, past the busy time-out, their
// rows. Here they queue in arrival order instead, and whoever finds the
// writer free commits everything queued so far in one transaction (group
// commit): one journal sync serves many callers, and each caller still
// returns only once its own work is durable, or with the reason it is not.
//
// Under the rollback journal a commit holds the file's exclusive lock
// through its syncs, and a reader that meets it waits in the same unfair
// busy handler. So reads (AcquireForRead) and commits also take turns in
// the process, through a TurnLock, before they reach SQLite's locks: a read
// waits at most for the commit in progress, a commit at most for the reads
// already running. SQLite's busy handler then only ever waits for another
// process (an operator's sqlite3), within the busy time-out. In write-ahead-
// log mode (PoolOptions::wal) reads and commits do not meet, and take no
// turns.
#ifndef PLATFORM_SQLITE_POOL_H_
#define PLATFORM_SQLITE_POOL_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/pool_use.h"
#include "platform/turn_lock.h"

struct sqlite3;
struct sqlite3_stmt;

namespace platform::sqlite {

// The text of an SQLite error: the generic text of `rc`, then ": " and the
// connection's own message when that differs, then " (rc)", then
// " (SQLITE_BUSY)" for result code 5. `db` may be null.
std::string ErrorText(int rc, sqlite3* db);

namespace detail {
// Whether an Exec or a statement's step on the calling thread failed,
// since the last call, because SQLite could not open a file (a write's
// journal, when the process is out of descriptors); clears the note. The
// writer asks after each write: a write's own clean-up, such as a rollback
// to its savepoint, resets the connection's error code before the writer
// could read it there.
bool TakeOpenFailure();
}  // namespace detail

class Pool;

struct PoolOptions {
  // How long SQLite waits for a lock that another process holds.
  std::chrono::milliseconds busy_timeout{5000};
  // The caller has put the file in write-ahead-log mode: readers then never
  // meet a commit, so reads and commits need not take turns.
  bool wal = false;
};

// A connection on loan from the pool; goes back when destroyed, after the
// read turn it may hold is given up.
class Connection {
 public:
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&&) = delete;
  ~Connection();

  sqlite3* get() const { return db_; }
  std::chrono::milliseconds busy_timeout() const;

  // Runs SQL without parameters or results.
  Status Exec(const char* sql) const;

  // Rows inserted, updated or deleted by the last statement that ran on
  // this connection.
  std::int64_t Changes() const;

 private:
  friend class Pool;
  Connection(Pool* pool, sqlite3* db) : pool_(pool), db_(db) {}
  Pool* pool_;
  sqlite3* db_;
  bool on_loan_ = true;  // the writer's own connection is never returned
  std::shared_lock<TurnLock> read_turn_;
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
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::chrono::milliseconds busy_timeout)
      : db_(db), stmt_(stmt), busy_timeout_(busy_timeout) {}
  sqlite3* db_;
  sqlite3_stmt* stmt_;
  std::chrono::milliseconds busy_timeout_;
  bool returned_row_ = false;
};

// What a write does inside the transaction it shares with others: its
// statements on the writer's connection. It must neither begin nor end a
// transaction, and should not keep the connection busy for long: the whole
// batch waits for it.
using WriteWork = std::function<Status(const Connection&)>;

class Pool {
 public:
  // Makes the pool; opens nothing and touches no file.
  static Result<std::unique_ptr<Pool>> Create(std::string data_source, PoolOptions options = {});
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Hands out an idle connection, opens a new one, or waits for one to be
  // returned when kMaxOpen are open. It takes no turn: for set-up, tools
  // and tests; the service reads with AcquireForRead and writes with Write.
  Result<Connection> Acquire();

  // As Acquire, and the connection holds a read turn until it is returned,
  // so no commit of this pool runs meanwhile. A thread must not call Write
  // while it holds such a connection.
  Result<Connection> AcquireForRead();

  // Opens the writer's connection, once; Write opens it when this was not
  // called. Opening it at start means no write ever waits for, or fails
  // for want of, a descriptor for the database file.
  Status OpenWriter();

  // Runs `work` in the next write transaction and returns once that has
  // committed: with work's own error when work failed (its statement is
  // undone, the batch goes on), with the transaction's error when the batch
  // could not begin or commit (nothing of the batch is stored), else Ok.
  Status Write(const WriteWork& work);

  // Writes queued and not yet taken into a transaction; lets tests line up
  // a batch.
  std::size_t QueuedWrites();

  // Obtains a connection and checks that it answers.
  Status Ping();

  // The read connections on loan and idle (the writer's is not counted),
  // and the callers waiting: reads for a connection, writes for the next
  // commit.
  PoolUse Use();

  const PoolOptions& options() const { return options_; }

  // Closes every idle connection and the writer's; connections on loan
  // close when returned. Operations waiting for a connection fail, and so
  // do writes after it.
  void Close();

  // Connections open at once for reads. Reads are short and use an index,
  // so a few serve any number of requests.
  static constexpr std::size_t kMaxOpen = 4;

  // Writes committed together at most; the rest wait for the next commit.
  static constexpr std::size_t kMaxBatch = 128;

  // Descriptors the writer keeps in reserve for a write transaction's own
  // files. The database file stays open on the writer's connection, but
  // the rollback journal is opened anew by every write transaction and
  // closed at its end (and its directory is opened to be synced). The HTTP
  // server pauses accepting while fewer than its reserve of descriptors are
  // free, which leaves room for the journal in normal running; should the
  // process reach its limit all the same (a burst of model calls, a file
  // opened elsewhere), the journal's open fails, the writer closes these
  // spares and tries again at once, then waits within the busy time-out.
  static constexpr std::size_t kSpareDescriptors = 2;

 private:
  friend class Connection;
  struct PendingWrite;

  Pool(std::string data_source, PoolOptions options)
      : data_source_(std::move(data_source)), options_(options) {}
  Result<sqlite3*> OpenConnection();
  void Release(sqlite3* db);
  // Gives up the slot of a connection that was closed or never opened.
  void Forget();

  Status OpenWriterLocked();
  void CommitBatch(const std::vector<PendingWrite*>& batch);
  int RunBatch(const std::vector<PendingWrite*>& batch);
  void KeepSpareDescriptors();
  void GiveUpSpareDescriptors();

  const std::string data_source_;
  const PoolOptions options_;

  std::mutex mu_;
  std::condition_variable returned_;
  std::vector<sqlite3*> idle_;
  std::size_t open_ = 0;  // idle or on loan, or being opened
  std::size_t waiting_ = 0;  // callers blocked in Acquire
  bool closed_ = false;

  TurnLock turns_;  // reads share it; a commit holds it alone

  std::mutex write_mu_;  // everything below
  std::condition_variable write_done_;
  std::deque<PendingWrite*> queue_;
  bool committing_ = false;
  bool writer_closed_ = false;
  std::optional<Connection> writer_;
  // Held while idle, given up for the journal when descriptors run out;
  // touched under write_mu_ or by the batch in progress.
  std::vector<int> spare_fds_;
};

}  // namespace platform::sqlite

#endif  // PLATFORM_SQLITE_POOL_H_
