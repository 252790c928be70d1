/*
 * Exercises an SQLite connection pool against real database files in a temporary directory.
 * Acquire lends a Connection, opened on demand up to a cap, and the loan ends when that object is
 * destroyed; beyond the cap, callers wait. Writes take another path: Write queues a piece of work,
 * and works queued together run in one transaction, where a failed one is undone alone. Close
 * makes both paths refuse with the same error. Failures come back as values whose texts are
 * compared in full, since they carry SQLite's result code.
 */
#include "platform/sqlite_pool.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <sqlite3.h>
#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace platform::sqlite {
namespace {

using noven_test::TempDir;

// "row", "done" or the error text, so a failing step shows why.
std::string StepOutcome(Statement& stmt) {
  Result<bool> row = stmt.Step();
  if (!row) return row.error().message();
  return *row ? "row" : "done";
}

class SqlitePoolTest : public ::testing::Test {
 protected:
  // Throws instead of using ASSERT, which works only in functions returning void. GoogleTest
  // reports the exception as a failure of the running test.
  static std::unique_ptr<Pool> MakePool(const std::string& source) {
    Result<std::unique_ptr<Pool>> pool = Pool::Create(source);
    if (!pool) throw std::runtime_error("creating the pool failed: " + pool.error().message());
    return std::move(*pool);
  }

  static Connection MustAcquire(Pool& pool) {
    Result<Connection> conn = pool.Acquire();
    if (!conn) throw std::runtime_error("acquire failed: " + conn.error().message());
    return std::move(*conn);
  }

  TempDir dir_;
  // Initialised from `dir_`, so it must stay declared after it.
  std::string path_ = dir_.Child("test.db");
};

TEST(ErrorTextTest, ComposesGenericTextCodeAndBusyMarker) {
  struct Case {
    const char* name;
    int rc;
    std::string want;
  };
  // An extended code keeps the primary code in its low byte: 517 is 5 + 2 * 256 and 1299 is 19 + 5
  // * 256. The marker belongs to the exact code 5, so 517 goes without it although it shares the
  // busy text.
  const std::vector<Case> cases = {
      {"plain busy gets the marker", SQLITE_BUSY, "database is locked (5) (SQLITE_BUSY)"},
      {"extended busy code gets no marker", SQLITE_BUSY_SNAPSHOT, "database is locked (517)"},
      {"generic error", SQLITE_ERROR, "SQL logic error (1)"},
      {"extended constraint code", SQLITE_CONSTRAINT_NOTNULL, "constraint failed (1299)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // With no connection given there is no message of its own to add, only the generic text and
    // the code.
    EXPECT_EQ(ErrorText(c.rc, nullptr), c.want);
  }
}

TEST_F(SqlitePoolTest, ErrorsCarryTheConnectionsOwnMessage) {
  auto pool = MakePool(path_);
  Connection conn = MustAcquire(*pool);
  ASSERT_TRUE(conn.Exec("CREATE TABLE t (x TEXT NOT NULL)"));

  // The connection's own message goes between the generic text and the code.
  Status syntax = conn.Exec("SELEC 1");
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().message(), "SQL logic error: near \"SELEC\": syntax error (1)");

  // An unknown column is found when the statement is compiled, so Prepare fails and no Step is
  // needed.
  Result<Statement> unknown = Statement::Prepare(conn, "SELECT y FROM t");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "SQL logic error: no such column: y (1)");

  // A failed step reports the extended code, so extended codes must be on.
  Result<Statement> insert = Statement::Prepare(conn, "INSERT INTO t (x) VALUES (NULL)");
  ASSERT_TRUE(insert) << insert.error().message();
  EXPECT_EQ(StepOutcome(*insert), "constraint failed: NOT NULL constraint failed: t.x (1299)");
}

// Takes about five seconds: the busy time-out has to run out.
TEST_F(SqlitePoolTest, LockHeldBeyondBusyTimeoutGivesBusyError) {
  auto pool = MakePool(path_);
  Connection holder = MustAcquire(*pool);
  Connection waiter = MustAcquire(*pool);
  ASSERT_NE(holder.get(), waiter.get()) << "two loans must be two connections";
  // Must come before the lock, so the insert below can fail for no reason but the lock.
  ASSERT_TRUE(holder.Exec("CREATE TABLE t (x INTEGER)"));
  // EXCLUSIVE takes the lock at once; a plain BEGIN would take none until a later statement needed
  // it.
  ASSERT_TRUE(holder.Exec("BEGIN EXCLUSIVE"));

  const auto start = std::chrono::steady_clock::now();
  Status blocked = waiter.Exec("INSERT INTO t VALUES (1)");
  const auto waited = std::chrono::steady_clock::now() - start;

  ASSERT_FALSE(blocked) << "the insert should not pass an exclusive lock";
  EXPECT_EQ(blocked.error().message(), "database is locked (5) (SQLITE_BUSY)");
  // One second below the five-second time-out, which leaves room for coarse sleeps while still
  // ruling out an immediate failure.
  EXPECT_GE(waited, std::chrono::seconds(4)) << "the busy time-out did not make it wait";
  EXPECT_TRUE(holder.Exec("ROLLBACK"));
}

TEST_F(SqlitePoolTest, CreateTouchesNoFileAndAcquireCreatesIt) {
  auto pool = MakePool(path_);
  EXPECT_FALSE(std::filesystem::exists(path_)) << "Create must not open the file";
  Connection conn = MustAcquire(*pool);
  EXPECT_TRUE(std::filesystem::exists(path_)) << "the first connection creates the file";
  // SQLite returns a null mutex for a connection that is not serialized, so a non-null one proves
  // the threading mode.
  EXPECT_NE(sqlite3_db_mutex(conn.get()), nullptr) << "connection is not in serialized mode";
}

TEST_F(SqlitePoolTest, AcceptsUriNames) {
  // Taken as a plain file name, this string would create a file under another name, and the check
  // on `path_` would fail.
  auto pool = MakePool("file:" + path_ + "?cache=private");
  Connection conn = MustAcquire(*pool);
  ASSERT_TRUE(conn.Exec("CREATE TABLE t (x INTEGER)"));
  EXPECT_TRUE(std::filesystem::exists(path_)) << "the URI did not name the file";
}

TEST_F(SqlitePoolTest, OpenFailureReportsCantOpenAndCreatesNothing) {
  const std::string missing = dir_.Child("no-such-dir/test.db");
  // Creating the pool succeeds even for an impossible path, because the file is first touched by
  // Acquire.
  auto pool = MakePool(missing);
  Result<Connection> conn = pool->Acquire();
  ASSERT_FALSE(conn);
  // SQLite creates a missing file but not a missing directory, which gives code 14,
  // SQLITE_CANTOPEN.
  EXPECT_EQ(conn.error().message(), "unable to open database file (14)");
  EXPECT_FALSE(std::filesystem::exists(dir_.Child("no-such-dir")));
  EXPECT_FALSE(pool->Ping()) << "ping must fail when no connection opens";
}

TEST_F(SqlitePoolTest, ReturnedConnectionIsHandedOutAgain) {
  auto pool = MakePool(path_);
  sqlite3* first = nullptr;
  {
    Connection conn = MustAcquire(*pool);
    // Kept only to compare addresses; the loan ends at the closing brace, and the pointer must not
    // be used after that.
    first = conn.get();
  }
  Connection again = MustAcquire(*pool);
  EXPECT_EQ(again.get(), first) << "an idle connection should be reused";
}

TEST_F(SqlitePoolTest, ConnectionLeftInTransactionIsNotReused) {
  auto pool = MakePool(path_);
  {
    Connection conn = MustAcquire(*pool);
    // IMMEDIATE takes the write lock at once, so an abandoned transaction would also block writers
    // on other connections.
    ASSERT_TRUE(conn.Exec("BEGIN IMMEDIATE"));
  }
  // Zero from sqlite3_get_autocommit below would mean a transaction is still open. The CREATE
  // TABLE that follows also shows that the write lock is gone.
  Connection next = MustAcquire(*pool);
  // Not the handle's address: a closed handle's memory may come back as
  // the next one's.
  EXPECT_NE(sqlite3_get_autocommit(next.get()), 0)
      << "the next loan is still inside the abandoned transaction";
  EXPECT_TRUE(next.Exec("CREATE TABLE t (x INTEGER)"));
}

TEST_F(SqlitePoolTest, ClosedPoolRefusesLoansAndTakesBackOutstandingOnes) {
  auto pool = MakePool(path_);
  Connection outstanding = MustAcquire(*pool);
  { Connection idle = MustAcquire(*pool); }
  // At this point one connection is on loan and another has been returned, so Close meets both
  // states.
  pool->Close();
  Result<Connection> after = pool->Acquire();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "sql: database is closed");
  // The connection on loan still works and is closed on return (the leak
  // checker would report it otherwise).
  EXPECT_TRUE(outstanding.Exec("CREATE TABLE t (x INTEGER)"));
}

TEST_F(SqlitePoolTest, StatementBindsTextAndIntegersByPosition) {
  auto pool = MakePool(path_);
  Connection conn = MustAcquire(*pool);
  // The columns have no declared type, so SQLite stores values as they were bound and typeof()
  // reveals what the binding did.
  ASSERT_TRUE(conn.Exec("CREATE TABLE t (a, b)"));
  {
    Result<Statement> insert = Statement::Prepare(conn, "INSERT INTO t (a, b) VALUES (?, ?)");
    ASSERT_TRUE(insert) << insert.error().message();
    // Embedded NUL and an empty view with no data must survive as text.
    ASSERT_TRUE(insert->BindText(1, std::string_view("x\0y", 3)));
    // The lowest 64-bit value would be lost if any step went through a 32-bit integer.
    ASSERT_TRUE(insert->BindInt64(2, INT64_MIN));
    ASSERT_EQ(StepOutcome(*insert), "done");
  }
  {
    Result<Statement> insert = Statement::Prepare(conn, "INSERT INTO t (a, b) VALUES (?, ?)");
    ASSERT_TRUE(insert);
    // A default view has a null data pointer, which SQLite would bind as NULL if it were passed on
    // unchanged. The typeof() check tells an empty text from a NULL.
    ASSERT_TRUE(insert->BindText(1, std::string_view()));
    ASSERT_TRUE(insert->BindInt64(2, 7));
    ASSERT_EQ(StepOutcome(*insert), "done");
  }
  Result<Statement> select =
      Statement::Prepare(conn, "SELECT a, typeof(a), b, typeof(b) FROM t ORDER BY rowid");
  ASSERT_TRUE(select);
  struct Row {
    std::string a;
    std::string a_type;
    std::int64_t b;
  };
  const std::vector<Row> want = {{std::string("x\0y", 3), "text", INT64_MIN}, {"", "text", 7}};
  for (const Row& row : want) {
    ASSERT_EQ(StepOutcome(*select), "row");
    // Columns count from 0, while the bound parameters above count from 1.
    EXPECT_EQ(select->ColumnText(0), row.a);
    EXPECT_EQ(select->ColumnText(1), row.a_type);
    EXPECT_EQ(select->ColumnInt64(2), row.b);
    EXPECT_EQ(select->ColumnText(3), "integer");
  }
  EXPECT_EQ(StepOutcome(*select), "done");
}

}  // namespace
}  // namespace platform::sqlite

namespace platform::sqlite {
namespace {

// Fills the pool to its cap, lets one more caller block, then returns a single connection and
// follows that same handle to the waiter and back.
TEST(SqlitePoolCapTest, OperationsBeyondTheCapWaitForAReturnedConnection) {
  noven_test::TempDir dir;
  auto pool = Pool::Create(dir.Child("cap.db")).value();
  std::vector<Connection> held;
  for (std::size_t i = 0; i < Pool::kMaxOpen; ++i) held.push_back(pool->Acquire().value());

  // Atomic because this thread reads it while the waiter may be writing it.
  std::atomic<bool> served{false};
  std::thread waiter([&] {
    Result<Connection> conn = pool->Acquire();
    served = conn.has_value();
  });
  // Long enough for a pool without a working cap to have served the waiter.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(served) << "a connection beyond the cap was opened";

  sqlite3* returned = held.back().get();
  // Destroying the last element returns its connection, which must wake the waiter.
  held.pop_back();
  waiter.join();
  EXPECT_TRUE(served) << "the waiting operation did not get the returned connection";
  // The waiter's own loan ended with its lambda, before join() returned. The other loans are still
  // out, so this is the one connection free to hand on.
  Connection again = pool->Acquire().value();
  EXPECT_EQ(again.get(), returned) << "the returned connection should be reused, not a new one";
}

// What a scrape reports of the pool: loans, idle connections, and the
// reads blocked at the cap.
TEST(SqlitePoolCapTest, UseCountsLoansIdleConnectionsAndWaiters) {
  noven_test::TempDir dir;
  auto pool = Pool::Create(dir.Child("use.db")).value();
  // Puts all three counts in one string, so a mismatch shows the whole state of the pool.
  auto use = [&pool] {
    PoolUse u = pool->Use();
    return std::to_string(u.in_use) + " in use, " + std::to_string(u.idle) + " idle, " +
           std::to_string(u.waiting) + " waiting";
  };
  EXPECT_EQ(use(), "0 in use, 0 idle, 0 waiting") << "the pool opens nothing until asked";
  std::vector<Connection> held;
  for (std::size_t i = 0; i < Pool::kMaxOpen; ++i) held.push_back(pool->Acquire().value());
  held.pop_back();
  // The cap is four here: four loans less the one just returned leave three in use, and the
  // returned one stays open as idle.
  EXPECT_EQ(use(), "3 in use, 1 idle, 0 waiting");
  // Takes the idle connection back out, since the waiter would otherwise be served without
  // blocking.
  held.push_back(pool->Acquire().value());

  std::thread waiter([&] { Result<Connection> conn = pool->Acquire(); });
  bool seen = false;
  // Polls for up to 1000 * 5 ms, about five seconds, as there is no telling when the thread
  // reaches Acquire.
  for (int i = 0; i < 1000 && !seen; ++i) {
    seen = pool->Use().waiting == 1;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(seen) << "the blocked read was not counted: " << use();
  // A blocked caller counts as waiting, not as in use.
  EXPECT_EQ(pool->Use().in_use, Pool::kMaxOpen);
  held.pop_back();
  waiter.join();
  // The waiter got the returned connection and gave it back when its lambda ended, so the counts
  // match those before it started.
  EXPECT_EQ(use(), "3 in use, 1 idle, 0 waiting");
}

TEST(SqlitePoolCapTest, CloseReleasesWaitingOperations) {
  noven_test::TempDir dir;
  auto pool = Pool::Create(dir.Child("cap.db")).value();
  std::vector<Connection> held;
  for (std::size_t i = 0; i < Pool::kMaxOpen; ++i) held.push_back(pool->Acquire().value());
  // Needs no lock: the waiter writes it, and this thread reads it only after join().
  std::string outcome = "still waiting";
  std::thread waiter([&] {
    Result<Connection> conn = pool->Acquire();
    outcome = conn ? "served" : conn.error().message();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The loans are still held here, so only Close itself can release the waiter.
  pool->Close();
  waiter.join();
  EXPECT_EQ(outcome, "sql: database is closed");
}

TEST(SqlitePoolCapTest, FailedOpensGiveTheirSlotBack) {
  noven_test::TempDir dir;
  auto pool = Pool::Create(dir.Child("missing/cap.db")).value();
  // Two rounds more than the cap of four: if a failed open kept its slot, the fifth Acquire would
  // block.
  for (std::size_t i = 0; i < Pool::kMaxOpen + 2; ++i) {
    EXPECT_FALSE(pool->Acquire().has_value());  // would block forever if slots leaked
  }
}

}  // namespace
}  // namespace platform::sqlite

namespace platform::sqlite {
namespace {

// Writes through the pool's ordered path, on a table t (x TEXT NOT NULL).
class SqliteWriteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = Pool::Create(dir_.Child("write.db")).value();
    // The loan is a temporary and ends with this statement, so the tests start with none
    // outstanding.
    ASSERT_TRUE(pool_->Acquire().value().Exec("CREATE TABLE t (x TEXT NOT NULL)"));
  }

  // Inserts `value` (SQL NULL when empty) and records how many rows the
  // transaction sees afterwards, so writes sharing a batch show it.
  WriteWork Insert(const std::string& value, std::string* seen) {
    // `value` is copied into the work, so it need not outlive this call. `seen` is a bare pointer,
    // and its target must live until Write has returned.
    return [value, seen](const Connection& conn) -> Status {
      const std::string sql =
          value.empty() ? "INSERT INTO t VALUES (NULL)" : "INSERT INTO t VALUES ('" + value + "')";
      // Returns before the count, so a failed insert leaves `*seen` as it was.
      if (Status inserted = conn.Exec(sql.c_str()); !inserted) return inserted;
      Result<Statement> count = Statement::Prepare(conn, "SELECT count(*) FROM t");
      if (!count) return std::unexpected(count.error());
      // count(*) yields exactly one row, so an error and a missing row are both failures.
      if (Result<bool> row = count->Step(); !row || !*row) return Fail("no count");
      *seen = count->ColumnText(0);
      return Ok();
    };
  }

  // Rows come in rowid order, which here is the order of insertion. A step error ends the list as
  // the last row does, so it would show up as missing rows.
  std::vector<std::string> Rows() {
    Connection conn = pool_->Acquire().value();
    Statement select = Statement::Prepare(conn, "SELECT x FROM t ORDER BY rowid").value();
    std::vector<std::string> rows;
    while (select.Step().value_or(false)) rows.push_back(select.ColumnText(0));
    return rows;
  }

  noven_test::TempDir dir_;
  std::unique_ptr<Pool> pool_;
};

TEST_F(SqliteWriteTest, WritesQueuedTogetherShareOneTransactionAndAFailedOneIsUndoneAlone) {
  // The writer is held inside a first transaction while the others queue.
  std::promise<void> entered;
  // Until this is set, the first work keeps the writer busy and nothing behind it can start.
  std::promise<void> release;
  std::thread gate([&] {
    EXPECT_TRUE(pool_->Write([&](const Connection&) {
      entered.set_value();
      release.get_future().wait();
      return Ok();
    }));
  });
  // Without this wait the writes below could be queued before the gate's transaction, and run
  // apart from one another.
  entered.get_future().wait();

  const std::vector<std::string> values = {"a", "b", "", "c"};  // "" violates NOT NULL
  // The starting text tells a Write that never returned from a successful one, which stores an
  // empty string.
  std::vector<std::string> errors(values.size(), "not returned");
  std::vector<std::string> seen(values.size());
  std::vector<std::thread> writers;
  for (std::size_t i = 0; i < values.size(); ++i) {
    // `i` is captured by value because the loop moves on. Each thread writes only its own
    // elements, and the vectors are not resized, so no lock is needed.
    writers.emplace_back([&, i] {
      Status written = pool_->Write(Insert(values[i], &seen[i]));
      errors[i] = written ? "" : written.error().message();
    });
    // One at a time, so the queue holds them in this order.
    while (pool_->QueuedWrites() < i + 1) std::this_thread::yield();
  }
  // Only now may the gate's transaction end, with all four writes already waiting behind it.
  release.set_value();
  gate.join();
  for (std::thread& writer : writers) writer.join();

  EXPECT_EQ(errors, (std::vector<std::string>{
                        "", "", "constraint failed: NOT NULL constraint failed: t.x (1299)", ""}));
  // Each write saw the rows of those before it in the same transaction.
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2", "", "3"}));
  // The third write failed before counting, so its entry stayed empty. The fourth counted a, b and
  // c as "3", which shows that the failure undid neither its neighbours nor the batch.
  EXPECT_EQ(Rows(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(SqliteWriteTest, WorkErrorsPassThroughAndWritesAfterCloseFail) {
  EXPECT_EQ(pool_->Write([](const Connection&) -> Status { return Fail("refused by the work"); })
                .error()
                .message(),
            "refused by the work");
  std::string seen;
  // A work that failed must not spoil the writer for the next one.
  ASSERT_TRUE(pool_->Write(Insert("kept", &seen)));
  pool_->Close();
  Status after = pool_->Write(Insert("late", &seen));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "sql: database is closed");
  // Opening a writer directly is refused with the same error as Acquire and Write.
  EXPECT_EQ(pool_->OpenWriter().error().message(), "sql: database is closed");
}

// Takes every free descriptor below a lowered soft limit until the end of
// its scope, when the descriptors and the limit are given back.
class AllDescriptorsTaken {
 public:
  AllDescriptorsTaken() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    // open() returns the lowest free number, so this probe finds where the free descriptors begin.
    const int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (next >= 0) ::close(next);
    rlimit lowered = saved_;
    // Bounds the work of filling up: if the lowest free number is 10, the limit becomes 74 and at
    // most 64 opens are needed. The minimum keeps the limit from being raised above its saved
    // value.
    lowered.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, static_cast<rlim_t>(next) + 64);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
    // Runs until open() fails, which also fills gaps between descriptors already in use.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken_.push_back(fd);
  }
  ~AllDescriptorsTaken() {
    for (int fd : taken_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  // A copy would close the same descriptors a second time, by which point their numbers might
  // belong to other files.
  AllDescriptorsTaken(const AllDescriptorsTaken&) = delete;
  AllDescriptorsTaken& operator=(const AllDescriptorsTaken&) = delete;

 private:
  rlimit saved_{};
  std::vector<int> taken_;
};

// `work` inside a savepoint of its own, rolled back when it fails: the
// clean-up a store does, which leaves SQLite's error code at OK.
WriteWork InSavepoint(WriteWork work) {
  return [work](const Connection& conn) -> Status {
    if (Status begun = conn.Exec("SAVEPOINT own"); !begun) return begun;
    Status done = work(conn);
    // The rollback's own result is dropped, because the caller needs the error of the work.
    // ROLLBACK TO undoes the changes but leaves the savepoint in place, so the RELEASE after it is
    // needed in both cases.
    if (!done) (void)conn.Exec("ROLLBACK TO own");
    (void)conn.Exec("RELEASE own");
    return done;
  };
}

TEST_F(SqliteWriteTest, WriteOutOfDescriptorsIsRetriedEvenAfterItsOwnRollback) {
  std::string seen;
  ASSERT_TRUE(pool_->Write(Insert("before", &seen)));  // the writer and its spares are open
  Status written = Ok();
  {
    AllDescriptorsTaken taken;
    // Success has to come while `taken` still holds the descriptors, not after they are given
    // back.
    written = pool_->Write(InSavepoint(Insert("out of descriptors", &seen)));
  }
  EXPECT_TRUE(written) << "the write was not tried again once the journal could not be opened: "
                       << written.error().message();
  // The row must appear once: an attempt whose changes survived next to the retry would list it
  // twice.
  EXPECT_EQ(Rows(), (std::vector<std::string>{"before", "out of descriptors"}));
}

TEST_F(SqliteWriteTest, WriterThatCannotOpenFailsEachWriteWithTheOpenError) {
  auto missing = Pool::Create(dir_.Child("no-such-dir/write.db")).value();
  std::string seen;
  // The second round shows that a failed open is not remembered as a usable writer, and that its
  // error is reported again.
  for (int attempt = 0; attempt < 2; ++attempt) {
    Status written = missing->Write(Insert("x", &seen));
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message(), "unable to open database file (14)");
  }
}

}  // namespace
}  // namespace platform::sqlite
