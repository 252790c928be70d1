#include "platform/pg_pool.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/pg_test_db.h"

namespace platform::pg {
namespace {

using noven_test::PgSchema;
using noven_test::TestDatabaseUrl;

std::string ErrorOf(const Status& status) { return status ? "" : status.error().message(); }

class PgPoolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (TestDatabaseUrl().empty()) GTEST_SKIP() << "NOVEN_TEST_DATABASE_URL is unset; run ctest";
    schema_ = std::make_unique<PgSchema>(TestDatabaseUrl());
  }

  std::unique_ptr<Pool> OpenPool(std::size_t size, std::chrono::milliseconds statement_timeout =
                                                       std::chrono::milliseconds(5000)) {
    auto pool = Pool::Open({.conninfo = schema_->url(),
                            .size = size,
                            .statement_timeout = statement_timeout,
                            .acquire_timeout = std::chrono::milliseconds(300)});
    EXPECT_TRUE(pool.has_value()) << pool.error().message();
    return pool ? std::move(*pool) : nullptr;
  }

  // The first column of every row of `sql` as bytes.
  static Result<std::vector<std::string>> Column(Pool& pool, const char* sql,
                                                 std::initializer_list<Param> params = {}) {
    std::vector<std::string> values;
    Status read = pool.InTransaction(Access::kReadOnly, [&](Transaction& tx) -> Status {
      values.clear();
      auto rows = tx.Exec(sql, params);
      if (!rows) return std::unexpected(rows.error());
      for (int row = 0; row < rows->size(); ++row) values.emplace_back(rows->Bytes(row, 0));
      return Ok();
    });
    if (!read) return std::unexpected(read.error());
    return values;
  }

  std::unique_ptr<PgSchema> schema_;
};

TEST_F(PgPoolTest, ParametersAndResultsKeepEveryByte) {
  auto pool = OpenPool(1);
  ASSERT_NE(pool, nullptr);
  std::string all_bytes;
  for (int i = 0; i < 256; ++i) all_bytes += static_cast<char>(i);
  const std::vector<std::string> values = {std::string("a\0b", 3), std::string(1, '\0'),
                                           "\xff\xfe\x80", "", all_bytes + all_bytes};
  for (const std::string& value : values) {
    auto got = Column(*pool, "SELECT $1::bytea", {Param::Bytes(value)});
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, std::vector<std::string>{value});
  }
  auto empty_text = Column(*pool, "SELECT $1::text IS NULL", {Param::Text("")});
  ASSERT_TRUE(empty_text.has_value()) << empty_text.error().message();
  EXPECT_EQ(*empty_text, std::vector<std::string>{std::string(1, '\0')})
      << "an empty text must bind as '', not NULL";
}

TEST_F(PgPoolTest, IntegersTravelInBinaryBothWays) {
  auto pool = OpenPool(1);
  ASSERT_NE(pool, nullptr);
  for (std::int64_t value :
       {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1} << 40,
        std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::int64_t>::max()}) {
    std::int64_t got = 0;
    Status read = pool->InTransaction(Access::kReadOnly, [&](Transaction& tx) -> Status {
      auto rows = tx.Exec("SELECT $1::bigint + $2::int", {Param::Int64(value), Param::Int32(0)});
      if (!rows) return std::unexpected(rows.error());
      auto number = rows->Int64(0, 0);
      if (!number) return std::unexpected(number.error());
      got = *number;
      return Ok();
    });
    ASSERT_EQ(ErrorOf(read), "");
    EXPECT_EQ(got, value);
  }
}

TEST_F(PgPoolTest, ServerErrorsCarryTheServersTextAndLeaveTheConnectionUsable) {
  auto pool = OpenPool(1, std::chrono::milliseconds(200));
  ASSERT_NE(pool, nullptr);
  struct Case {
    const char* sql;
    std::vector<Param> params;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"SELECT pg_sleep(3)",
       {},
       "ERROR: canceling statement due to statement timeout (SQLSTATE 57014)"},
      {"SELECT * FROM missing_table",
       {},
       "ERROR: relation \"missing_table\" does not exist (SQLSTATE 42P01)"},
      {"SELECT $1::text",
       {Param::Text(std::string_view("a\0b", 3))},
       "ERROR: invalid byte sequence for encoding \"UTF8\": 0x00 (SQLSTATE 22021)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    int runs = 0;
    Status failed = pool->InTransaction(Access::kReadOnly, [&](Transaction& tx) -> Status {
      ++runs;
      Result<Rows> rows = c.params.empty() ? tx.Exec(c.sql) : tx.Exec(c.sql, {c.params[0]});
      if (!rows) return std::unexpected(rows.error());
      return Ok();
    });
    EXPECT_EQ(ErrorOf(failed), c.want);
    EXPECT_EQ(runs, 1) << "an SQL error is no reason to retry";
    auto after = Column(*pool, "SELECT 'still usable'");
    EXPECT_TRUE(after.has_value()) << after.error().message();
  }
}

TEST_F(PgPoolTest, IdleConnectionsEndedByTheServerAreReopenedUnnoticed) {
  auto pool = OpenPool(3);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(schema_->TerminateConnections(), 3);
  for (int i = 0; i < 5; ++i) {
    int runs = 0;
    Status read = pool->InTransaction(Access::kReadOnly, [&](Transaction& tx) -> Status {
      ++runs;
      auto rows = tx.Exec("SELECT 1");
      if (!rows) return std::unexpected(rows.error());
      return Ok();
    });
    EXPECT_EQ(ErrorOf(read), "");
    EXPECT_EQ(runs, 1) << "a dropped idle connection must be noticed before it is used";
  }
}

// The work ends its own server process at a chosen point, which looks to the
// client exactly like a server going away at that point.
class PgPoolRetryTest : public PgPoolTest {
 protected:
  void SetUp() override {
    PgPoolTest::SetUp();
    if (IsSkipped()) return;
    schema_->Sql("CREATE TABLE t (v int)");
    // Fires at COMMIT, after the client has sent it.
    schema_->Sql(
        "CREATE FUNCTION die() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
        "PERFORM pg_terminate_backend(pg_backend_pid()); PERFORM pg_sleep(1); RETURN NULL; "
        "END $$");
    schema_->Sql(
        "CREATE CONSTRAINT TRIGGER die_at_commit AFTER INSERT ON t DEFERRABLE INITIALLY "
        "DEFERRED FOR EACH ROW WHEN (NEW.v = 666) EXECUTE FUNCTION die()");
  }

  std::string Rows() {
    auto rows = schema_->Sql("SELECT coalesce(string_agg(v::text, ',' ORDER BY v), '') FROM t");
    return rows.at(0);
  }
};

TEST_F(PgPoolRetryTest, WorkIsRetriedOnceWhenTheConnectionBreaksBeforeCommit) {
  auto pool = OpenPool(1);
  ASSERT_NE(pool, nullptr);
  for (Access access : {Access::kReadOnly, Access::kWrites}) {
    SCOPED_TRACE(access == Access::kReadOnly ? "read-only" : "writes");
    schema_->Sql("TRUNCATE t");
    int runs = 0;
    Status done = pool->InTransaction(access, [&](Transaction& tx) -> Status {
      ++runs;
      if (auto inserted = tx.Exec("INSERT INTO t VALUES (1)"); !inserted) {
        return std::unexpected(inserted.error());
      }
      if (runs == 1) {
        auto died = tx.Exec(
            "DO $$ BEGIN PERFORM pg_terminate_backend(pg_backend_pid()); PERFORM pg_sleep(1); "
            "END $$");
        if (!died) return std::unexpected(died.error());
        return Fail("the connection survived");
      }
      return Ok();
    });
    EXPECT_EQ(ErrorOf(done), "");
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(Rows(), "1") << "the first run must have left nothing";
  }
}

TEST_F(PgPoolRetryTest, WritesAreNotRetriedOnceCommitWasSent) {
  auto pool = OpenPool(1);
  ASSERT_NE(pool, nullptr);
  struct Case {
    Access access;
    int want_runs;
  };
  for (const Case& c : {Case{Access::kWrites, 1}, Case{Access::kReadOnly, 2}}) {
    SCOPED_TRACE(c.access == Access::kReadOnly ? "read-only" : "writes");
    int runs = 0;
    Status done = pool->InTransaction(c.access, [&](Transaction& tx) -> Status {
      ++runs;
      auto inserted = tx.Exec("INSERT INTO t VALUES (666)");
      if (!inserted) return std::unexpected(inserted.error());
      return Ok();
    });
    EXPECT_NE(ErrorOf(done), "");
    EXPECT_EQ(runs, c.want_runs);
    EXPECT_EQ(Rows(), "");
  }
  auto after = Column(*pool, "SELECT 'healed'");
  EXPECT_TRUE(after.has_value()) << after.error().message();
}

TEST_F(PgPoolTest, WaitingForAConnectionIsBounded) {
  auto pool = OpenPool(1);
  ASSERT_NE(pool, nullptr);
  std::promise<void> holding;
  std::promise<void> release;
  auto holder = std::async(std::launch::async, [&] {
    return pool->InTransaction(Access::kReadOnly, [&](Transaction&) -> Status {
      holding.set_value();
      release.get_future().wait();
      return Ok();
    });
  });
  holding.get_future().wait();
  Status waited = pool->InTransaction(Access::kReadOnly, [](Transaction&) { return Ok(); });
  release.set_value();
  EXPECT_EQ(ErrorOf(waited), "timed out after 300 ms waiting for a database connection");
  EXPECT_EQ(ErrorOf(holder.get()), "");
}

// What a scrape reports of the pool: loans, idle connections, and the
// callers waiting for one.
TEST_F(PgPoolTest, UseCountsLoansIdleConnectionsAndWaiters) {
  // Waiting long enough that the waiter is still there when looked at.
  auto opened = Pool::Open(
      {.conninfo = schema_->url(), .size = 2, .acquire_timeout = std::chrono::milliseconds(60000)});
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  std::unique_ptr<Pool> pool = std::move(*opened);
  auto use = [&pool] {
    PoolUse u = pool->Use();
    return std::to_string(u.in_use) + " in use, " + std::to_string(u.idle) + " idle, " +
           std::to_string(u.waiting) + " waiting";
  };
  EXPECT_EQ(use(), "0 in use, 2 idle, 0 waiting");
  std::promise<void> holding;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto holder = std::async(std::launch::async, [&] {
    return pool->InTransaction(Access::kReadOnly, [&](Transaction&) -> Status {
      holding.set_value();
      released.wait();
      return Ok();
    });
  });
  holding.get_future().wait();
  EXPECT_EQ(use(), "1 in use, 1 idle, 0 waiting");
  std::promise<void> second;
  auto other = std::async(std::launch::async, [&] {
    return pool->InTransaction(Access::kReadOnly, [&](Transaction&) -> Status {
      second.set_value();
      released.wait();
      return Ok();
    });
  });
  second.get_future().wait();
  auto waiter = std::async(std::launch::async, [&] {
    return pool->InTransaction(Access::kReadOnly, [](Transaction&) { return Ok(); });
  });
  bool seen = false;
  for (int i = 0; i < 1000 && !seen; ++i) {
    seen = pool->Use().waiting == 1;
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(seen) << "the waiting caller was not counted: " << use();
  release.set_value();
  EXPECT_EQ(ErrorOf(holder.get()), "");
  EXPECT_EQ(ErrorOf(other.get()), "");
  EXPECT_EQ(ErrorOf(waiter.get()), "");
  EXPECT_EQ(use(), "0 in use, 2 idle, 0 waiting");
}

TEST_F(PgPoolTest, ClosedPoolRefusesWork) {
  auto pool = OpenPool(2);
  ASSERT_NE(pool, nullptr);
  pool->Close();
  Status refused = pool->InTransaction(Access::kReadOnly, [](Transaction&) { return Ok(); });
  EXPECT_EQ(ErrorOf(refused), "the database pool is closed");
}

// A TCP port whose connections the kernel completes but nobody ever reads
// from: a server that hangs, or a host gone dark behind a load balancer.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), size) != 0 ||
        ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      throw std::runtime_error("cannot listen on a loopback port");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  std::string port() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

TEST_F(PgPoolTest, ConnectingIsBoundedPerHostAndMovesOnToTheNext) {
  SilentPort silent;
  const std::string url = TestDatabaseUrl();
  std::string socket_dir = url.substr(url.find("host=") + 5);
  socket_dir = socket_dir.substr(0, socket_dir.find('&'));
  PoolOptions options;
  options.size = 1;
  options.connect_timeout = std::chrono::milliseconds(1500);  // libpq counts 2 s

  options.conninfo = "postgresql://127.0.0.1:" + silent.port() + "/postgres?connect_timeout=600";
  auto hung = Pool::Open(options);
  ASSERT_FALSE(hung.has_value()) << "nothing answers there";
  EXPECT_NE(hung.error().message().find("timeout expired"), std::string::npos)
      << hung.error().message();

  options.conninfo = "postgresql:///postgres?user=postgres&host=127.0.0.1," + socket_dir +
                     "&port=" + silent.port() + ",5432";
  auto failed_over = Pool::Open(options);
  ASSERT_TRUE(failed_over.has_value()) << failed_over.error().message();
  auto answer = Column(**failed_over, "SELECT 'second host'");
  EXPECT_TRUE(answer.has_value()) << answer.error().message();
}

TEST(PgPoolOpenTest, FailuresNameTheCauseWithoutThePassword) {
  const std::string secret = "Sw0rd-fish%21";  // "Sw0rd-fish!" once decoded
  struct Case {
    const char* name;
    std::string conninfo;
    std::string want_part;
  };
  const std::vector<Case> cases = {
      {"no server at the socket", "postgresql://u:" + secret + "@/db?host=/nonexistent-dir",
       "/nonexistent-dir/.s.PGSQL.5432"},
      {"malformed URI that libpq echoes", "postgresql://u:" + secret + "@[::1/db",
       "IPv6 host address"},
      {"bad escape, refused before libpq echoes it", "postgresql://u:Sw0rd%zz@/db?host=/tmp",
       "must be percent-encoded"},
      {"unknown parameter", "postgresql://u:" + secret + "@/db?host=/tmp&bogus=" + secret,
       "invalid URI query parameter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pool = Pool::Open({.conninfo = c.conninfo, .size = 1});
    ASSERT_FALSE(pool.has_value());
    const std::string& text = pool.error().message();
    EXPECT_NE(text.find(c.want_part), std::string::npos) << text;
    for (const char* fragment : {"Sw0rd", "fish"}) {
      EXPECT_EQ(text.find(fragment), std::string::npos) << "password shown: " << text;
    }
  }
}

}  // namespace
}  // namespace platform::pg
