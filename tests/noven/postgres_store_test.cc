// What only the PostgreSQL store has to show: its schema, many instances on
// one database, the server's time-out and restart, and a password that never
// shows. What every store does is in store_contract_test.cc.
#include "noven/postgres_store.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "noven/postgres_schema.h"
#include "noven/read_prefix_check.h"
#include "support/pg_test_db.h"

namespace noven {
namespace {

using noven_test::PgSchema;
using noven_test::TestDatabaseUrl;
using noven_test::WithParam;

// Turns an outcome into text so that tests can compare it with "". When a call fails, the mismatch
// then prints the store's own message instead of a bare false.
std::string ErrorOf(const platform::Status& status) {
  return status ? "" : status.error().message();
}

// Overload for calls that return a value. It looks only at the error side, so the caller still has
// to read the value itself.
template <class T>
std::string ErrorOf(const platform::Result<T>& result) {
  return result ? "" : result.error().message();
}

// GoogleTest builds a new fixture object for each test, so each has a PgSchema of its own. Stores
// are locals of the test bodies and are therefore destroyed before schema_.
class PostgresStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so no test meets the null schema_ that
    // this early return leaves behind.
    if (TestDatabaseUrl().empty()) GTEST_SKIP() << "NOVEN_TEST_DATABASE_URL is unset; run ctest";
    schema_ = std::make_unique<PgSchema>(TestDatabaseUrl());
  }

  // Opens a store on the fixture's schema; two calls give two independent instances sharing the
  // same tables. A failure is recorded and comes back as nullptr, because a fatal ASSERT cannot be
  // used in a function that returns a value. Callers must check for null before using the store.
  std::unique_ptr<PostgresStore> Open() {
    auto store = PostgresStore::Open(schema_->url());
    EXPECT_TRUE(store.has_value()) << ErrorOf(store);
    return store ? std::move(*store) : nullptr;
  }

  std::unique_ptr<PgSchema> schema_;
};

TEST_F(PostgresStoreTest, OpeningCreatesTheTablesOnceAndKeepsRows) {
  // Instances starting together must not trip over each other's CREATEs.
  std::vector<std::future<std::string>> opened;
  // std::launch::async gives each Open a thread of its own, so the four can really overlap. A
  // deferred launch would run them one after another inside get().
  for (int i = 0; i < 4; ++i) {
    opened.push_back(std::async(std::launch::async, [&] {
      auto store = PostgresStore::Open(schema_->url());
      if (store) (*store)->Close();
      return ErrorOf(store);
    }));
  }
  // get() waits for its instance to finish, so the catalog queries below see a schema nobody is
  // still creating.
  for (auto& result : opened) EXPECT_EQ(result.get(), "");

  // Gives one string per column: type, nullability, identity and default. For example, history.id
  // is a bigint, NOT NULL, an identity column and without a default: "bigint NO YES -". The
  // coalesce is needed because joining a NULL default with || would make the whole string NULL.
  EXPECT_EQ(schema_->Sql("SELECT table_name || '.' || column_name || ' ' || data_type || ' ' || "
                         "is_nullable || ' ' || is_identity || ' ' || "
                         "coalesce(column_default, '-') FROM information_schema.columns "
                         "WHERE table_schema = current_schema() ORDER BY table_name, "
                         "ordinal_position"),
            (std::vector<std::string>{
                "history.id bigint NO YES -",
                "history.session_id text NO NO -",
                "history.role text NO NO -",
                "history.content bytea NO NO -",
                "history.created_at timestamp with time zone YES NO now()",
                "noven_schema.single boolean NO NO true",
                "noven_schema.version integer NO NO -",
                "session_summary.session_id text NO NO -",
                "session_summary.summary_text bytea NO NO -",
                "session_summary.until_id bigint NO NO -",
                "session_summary.update_at timestamp with time zone YES NO now()",
            }));
  // PostgreSQL writes the schema name into indexdef, so the expected text has to be built with
  // this test's schema name. The column order counts too: session_id comes first, then id.
  EXPECT_EQ(schema_->Sql("SELECT indexdef FROM pg_indexes WHERE schemaname = current_schema() "
                         "AND indexname = 'history_session_id_id'"),
            std::vector<std::string>{"CREATE INDEX history_session_id_id ON " + schema_->name() +
                                     ".history USING btree (session_id, id)"});

  auto store = Open();
  ASSERT_NE(store, nullptr);
  ASSERT_EQ(ErrorOf(store->SaveMessage("s", "user", "kept")), "");
  store->Close();
  // This second Open finds the tables already made and holding a row, so it shows that start-up
  // leaves existing data alone.
  store = Open();
  ASSERT_NE(store, nullptr);
  auto messages = store->LoadMessagesWithID("s");
  ASSERT_EQ(ErrorOf(messages), "");
  ASSERT_EQ(messages->size(), 1u);
  EXPECT_EQ((*messages)[0].Content, "kept");
  // The store is never given a time, so a non-null created_at shows that the column default is
  // filling it in.
  EXPECT_EQ(schema_->Sql("SELECT count(*)::text FROM history WHERE created_at IS NOT NULL"),
            std::vector<std::string>{"1"});
}

// The tables as start-up made them before the schema recorded a version,
// with a row in them.
const std::vector<std::string> kUnversionedSchema = {
    "CREATE TABLE history (id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY, "
    "session_id TEXT NOT NULL, role TEXT NOT NULL, content BYTEA NOT NULL, "
    "created_at TIMESTAMPTZ DEFAULT now())",
    "CREATE INDEX history_session_id_id ON history (session_id, id)",
    "CREATE TABLE session_summary (session_id TEXT PRIMARY KEY, summary_text BYTEA NOT NULL, "
    "until_id BIGINT NOT NULL, update_at TIMESTAMPTZ DEFAULT now())",
    "INSERT INTO history (session_id, role, content) VALUES ('old', 'user', 'from before')",
};

// Statements for a version table holding one row. The primary key on single together with its
// CHECK admits only the value true, and that only once, so a second version row can't be inserted.
std::vector<std::string> VersionTableAt(int version) {
  return {"CREATE TABLE noven_schema (single BOOLEAN PRIMARY KEY DEFAULT true CHECK (single), "
          "version INTEGER NOT NULL)",
          "INSERT INTO noven_schema (version) VALUES (" + std::to_string(version) + ")"};
}

// Takes a by value, so the shared kUnversionedSchema is copied rather than changed. The statements
// of a come first and run first.
std::vector<std::string> Joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each case builds its own starting database in a new PgSchema, runs Open on it and then looks at
// what Open left. The fixture's schema_ is not used, since one case's tables would spoil the next.
TEST_F(PostgresStoreTest, SchemaVersionIsRecordedAndUpgradedAndANewerOneRefused) {
  struct Case {
    std::string name;
    std::vector<std::string> before;  // statements run on the empty schema first
    std::string problem;              // empty: opens, and the database ends at version 1
    std::vector<std::string> oldRows;
  };
  // The two middle cases hold the same old row and differ only in whether version 1 is already
  // recorded. The last one has a version table but no history table, so the test can tell whether
  // a refused Open created anything.
  const std::vector<Case> cases = {
      {"new database", {}, "", {}},
      {"unversioned tables of an earlier build", kUnversionedSchema, "", {"from before"}},
      {"already version 1", Joined(kUnversionedSchema, VersionTableAt(1)), "", {"from before"}},
      {"newer than this build", VersionTableAt(7),
       "the database's schema is version 7, newer than this build's 1", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PgSchema schema(TestDatabaseUrl());
    for (const std::string& sql : c.before) schema.Sql(sql);
    auto store = PostgresStore::Open(schema.url());
    if (!c.problem.empty()) {
      ASSERT_FALSE(store.has_value()) << "a schema this build does not know was opened";
      // Looks for the problem as a part of the message, so any text the store puts around it
      // doesn't matter here.
      EXPECT_NE(store.error().message().find(c.problem), std::string::npos)
          << store.error().message();
      // to_regclass gives NULL for a table that doesn't exist, where selecting from it would raise
      // an error. "true" therefore means that history was not created before the version was
      // refused.
      EXPECT_EQ(schema.Sql("SELECT (to_regclass('history') IS NULL)::text"),
                std::vector<std::string>{"true"})
          << "a refused database must be left as it was";
      EXPECT_EQ(schema.Sql("SELECT version::text FROM noven_schema"),
                std::vector<std::string>{"7"});
      continue;
    }
    ASSERT_TRUE(store.has_value()) << store.error().message();
    // Comparing the whole result checks the value and the row count together: a second version row
    // would give a vector of two and fail.
    EXPECT_EQ(schema.Sql("SELECT version::text FROM noven_schema"), std::vector<std::string>{"1"})
        << "exactly one row, at this build's version";
    // For the new database nothing was saved under "old", so this also expects a session without
    // rows to load as an empty list and not as an error.
    auto rows = (*store)->LoadMessagesWithID("old");
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    std::vector<std::string> contents;
    for (const auto& m : *rows) contents.push_back(m.Content);
    EXPECT_EQ(contents, c.oldRows) << "rows from before the upgrade were lost";
    // Reading old rows is not enough: an upgraded schema must also accept new ones.
    EXPECT_EQ(ErrorOf((*store)->SaveMessage("new", "user", "after")), "");
    (*store)->Close();
  }
}

// Connects with several spellings of one server address. The host is cut out of the test URL,
// which must therefore carry it as a host= parameter.
TEST_F(PostgresStoreTest, EveryUriFormOfLibpqConnects) {
  const std::string url = TestDatabaseUrl();
  std::string host = url.substr(url.find("host=") + 5);
  host = host.substr(0, host.find('&'));
  std::string encoded_host;
  // In the authority part of a URI a plain slash would end the host, so a socket directory has to
  // be percent-encoded: /tmp/pg becomes %2Ftmp%2Fpg.
  for (char c : host) encoded_host += c == '/' ? std::string("%2F") : std::string(1, c);
  // The last form lists two hosts with a port for each. libpq tries them in order, so the missing
  // first directory must not stop it from reaching the second.
  const std::vector<std::string> urls = {
      "postgresql://" + encoded_host + "/postgres?user=postgres",
      "postgres://postgres@" + encoded_host + ":5432/postgres",
      WithParam(url, "sslmode", "disable"),
      WithParam(url, "sslmode", "prefer"),
      WithParam(url, "connect_timeout", "1"),
      WithParam(WithParam(url, "host", "/nonexistent," + host), "port", "5432,5432"),
  };
  for (const std::string& candidate : urls) {
    SCOPED_TRACE(candidate);
    // The search_path option points every form at this test's schema. The first successful Open
    // creates the tables there and the later ones find them in place.
    auto store =
        PostgresStore::Open(WithParam(candidate, "options", "-csearch_path=" + schema_->name()));
    EXPECT_EQ(ErrorOf(store), "");
    if (store) (*store)->Close();
  }
}

// Both table names are taken by tables of another shape. The expected error is about the missing
// column and not about an existing relation, so start-up passes over the tables and stops at the
// index.
TEST_F(PostgresStoreTest, ExistingForeignTablesGiveThePostgresErrorOnUse) {
  schema_->Sql("CREATE TABLE history (x text)");
  schema_->Sql("CREATE TABLE session_summary (y int)");
  auto opened = PostgresStore::Open(schema_->url());
  ASSERT_FALSE(opened.has_value()) << "the index on history(session_id, id) cannot be made";
  EXPECT_EQ(opened.error().message(),
            "The database open/created failed,detail: ERROR: column \"session_id\" does not "
            "exist (SQLSTATE 42703)");
}

TEST_F(PostgresStoreTest, SavesStillCommitInIdOrderWhenCommitsAreSlow) {
  // Two instances mean separate connections, so the order of ids can't come from locking inside
  // one process object.
  auto first = Open();
  auto second = Open();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Widens the gap between drawing an id and committing it: without the
  // session lock, rows then often commit out of id order.
  schema_->Sql(
      "CREATE FUNCTION dawdle() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "PERFORM pg_sleep(random() * 0.02); RETURN NULL; END $$");
  // The trigger fires after the row has its id but before the transaction commits, and sleeps for
  // up to 20 ms. Its RETURN NULL is harmless because PostgreSQL ignores the result of an AFTER row
  // trigger.
  schema_->Sql(
      "CREATE TRIGGER dawdle AFTER INSERT ON history FOR EACH ROW EXECUTE FUNCTION dawdle()");
  EXPECT_EQ(noven_test::ReadsArePrefixes(*first, *second, "slow"), "");
}

TEST_F(PostgresStoreTest, TurnWhoseAnswerFailsLeavesNeitherRow) {
  auto store = Open();
  ASSERT_NE(store, nullptr);
  // Raises an error for the assistant row only. Other rows need RETURN NEW, because a BEFORE row
  // trigger that returns NULL silently drops the insert, and the count of 0 below would then prove
  // nothing about rollback.
  schema_->Sql(
      "CREATE FUNCTION refuse_answers() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.role = 'assistant' THEN RAISE EXCEPTION 'no answers today'; END IF; "
      "RETURN NEW; END $$");
  schema_->Sql(
      "CREATE TRIGGER refuse_answers BEFORE INSERT ON history FOR EACH ROW "
      "EXECUTE FUNCTION refuse_answers()");
  // P0001 is PostgreSQL's code for a plain RAISE EXCEPTION, so the failure is known to come from
  // the trigger and not from some other fault.
  EXPECT_EQ(ErrorOf(store->SaveTurn("s", "q", "a")),
            "The err is ERROR: no answers today (SQLSTATE P0001)");
  EXPECT_EQ(schema_->Sql("SELECT count(*)::text FROM history"), std::vector<std::string>{"0"})
      << "the question was stored without its answer";
}

// Eight threads write summaries for one session, four through each instance. Which one wins is
// left open; the test asks only that one row remains and that it is one whole summary.
TEST_F(PostgresStoreTest, ConcurrentSummariesFromTwoInstancesLeaveOneRow) {
  auto first = Open();
  auto second = Open();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  // Each summary ends at a message of its own.
  for (int t = 0; t < 8; ++t) ASSERT_EQ(ErrorOf(first->SaveMessage("s", "user", "m")), "");
  auto messages = first->LoadMessagesWithID("s");
  ASSERT_EQ(ErrorOf(messages), "");
  std::vector<std::thread> threads;
  std::set<std::string> written;
  for (int t = 0; t < 8; ++t) {
    const std::int64_t until = (*messages)[t].ID;
    // Only the main thread touches written, so it needs no lock. The threads get t and until by
    // value because the loop moves on while they run.
    written.insert("summary " + std::to_string(until));
    threads.emplace_back([&, t, until] {
      PostgresStore& store = t % 2 == 0 ? *first : *second;
      EXPECT_EQ(ErrorOf(store.SaveSummary("s", "summary " + std::to_string(until), until)), "");
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(schema_->Sql("SELECT count(*)::text FROM session_summary"),
            std::vector<std::string>{"1"});
  auto summary = first->LoadSummary("s");
  ASSERT_EQ(ErrorOf(summary), "");
  // The stored text must be one of the eight that were sent.
  EXPECT_EQ(written.count(summary->SummaryText), 1u) << summary->SummaryText;
  // Text and end id must come from the same call. A row with the text "summary 5" and the end id 6
  // would be a mix of two writes.
  EXPECT_EQ(summary->SummaryText, "summary " + std::to_string(summary->UntilID));

  // One of the threads may already have stored a summary ending at this same id. The new one must
  // replace it all the same, so an equal end id has to be accepted.
  const std::int64_t last = messages->back().ID;
  ASSERT_EQ(ErrorOf(second->SaveSummary("s", "the last word", last)), "");
  // On a failed load value_or gives an empty summary, which differs from the expected one, so the
  // test fails without reading a missing value.
  EXPECT_EQ(first->LoadSummary("s").value_or(SessionSummary{}),
            (SessionSummary{"s", "the last word", last}));
}

TEST_F(PostgresStoreTest, OperationsWaitingBeyondTheTimeOutFailWithPostgresText) {
  auto store = Open();
  ASSERT_NE(store, nullptr);
  ASSERT_EQ(ErrorOf(store->SaveMessage("busy", "user", "before")), "");
  // Another client holds the session's lock for longer than any statement may wait.
  auto holder = platform::pg::Pool::Open(
      {.conninfo = schema_->url(), .size = 1, .statement_timeout = std::chrono::seconds(60)});
  ASSERT_EQ(ErrorOf(holder), "");
  // Runs one lock or unlock statement with the class and key of the session "busy". They have to
  // be the pair the store itself locks, or its saves would not wait at all.
  auto lock = [&](const char* sql) {
    return (*holder)->InTransaction(platform::pg::Access::kWrites, [&](auto& tx) {
      auto done = tx.Exec(sql, {platform::pg::Param::Int32(postgres::kLockClass),
                                platform::pg::Param::Int32(postgres::SessionLockKey("busy"))});
      return done ? platform::Ok() : platform::Status(std::unexpected(done.error()));
    });
  };
  ASSERT_EQ(ErrorOf(lock("SELECT pg_advisory_lock($1, $2)")), "");

  const std::string timeout =
      "ERROR: canceling statement due to statement timeout (SQLSTATE 57014)";
  // Both calls wait at the same time, each on its own thread, so the test sits through the
  // time-outs together and not one after the other.
  auto save = std::async(std::launch::async,
                         [&] { return ErrorOf(store->SaveMessage("busy", "user", "late")); });
  auto turn =
      std::async(std::launch::async, [&] { return ErrorOf(store->SaveTurn("busy", "q", "a")); });
  EXPECT_EQ(save.get(), "The err is " + timeout);
  EXPECT_EQ(turn.get(), "The err is " + timeout);
  // Reads take no lock: they see what is committed, without waiting.
  EXPECT_EQ(ErrorOf(store->LoadMessagesWithID("busy")), "");

  // Must come before the last save, which needs the same lock and would otherwise time out as
  // well.
  ASSERT_EQ(ErrorOf(lock("SELECT pg_advisory_unlock($1, $2)")), "");
  auto messages = store->LoadMessagesWithID("busy");
  ASSERT_EQ(ErrorOf(messages), "");
  ASSERT_EQ(messages->size(), 1u) << "the timed-out saves must have left nothing";
  EXPECT_EQ(ErrorOf(store->SaveMessage("busy", "user", "after")), "");
}

// Cuts the store's connections on the server side while the store believes they are usable, then
// expects each kind of call to succeed without the caller trying again.
TEST_F(PostgresStoreTest, ConnectionsDroppedByTheServerAreReplacedWithoutFailures) {
  auto store = Open();
  ASSERT_NE(store, nullptr);
  ASSERT_EQ(ErrorOf(store->SaveMessage("s", "user", "q1")), "");
  // The count must match the pool's size: if any connection survived, the calls below might use it
  // and pass without a reconnect.
  ASSERT_EQ(schema_->TerminateConnections(), static_cast<int>(PostgresStore::kConnections));
  EXPECT_EQ(ErrorOf(store->LoadMessagesWithID("s")), "");
  EXPECT_EQ(ErrorOf(store->SaveMessage("s", "assistant", "a1")), "");
  EXPECT_EQ(ErrorOf(store->SaveSummary("s", "sum", 1)), "");
  auto messages = store->LoadMessagesWithID("s");
  ASSERT_EQ(ErrorOf(messages), "");
  // Exactly q1 and a1. A third row would mean that a save was repeated after it had already been
  // stored.
  EXPECT_EQ(messages->size(), 2u);
}

TEST_F(PostgresStoreTest, PasswordNeverAppearsInAnyErrorText) {
  const std::string password = "pw-7Hq!secret";  // tests/pg/cluster gives it to noven_pw
  const std::string base = WithParam(TestDatabaseUrl(), "user", "noven_pw");
  auto host = TestDatabaseUrl().substr(TestDatabaseUrl().find("host=") + 5);
  host = host.substr(0, host.find('&'));

  // Shows first that the role can log in with the right password. Without this, the wrong-password
  // cases could fail for another reason and still look right.
  auto right = PostgresStore::Open(WithParam(base, "password", password));
  ASSERT_EQ(ErrorOf(right), "") << "the role's password must let it in";
  (*right)->Close();

  struct Case {
    const char* name;
    std::string url;
    std::string want_part;
  };
  // The cases fail at different stages: login, reaching the server, libpq's parsing and the scheme
  // check. In the second, %2B decodes to a plus sign, so the password sent has "+x" at its end and
  // is wrong.
  const std::vector<Case> cases = {
      {"wrong password as a parameter", WithParam(base, "password", password + "x"),
       "password authentication failed for user \"noven_pw\""},
      {"wrong password in the user information",
       "postgresql://noven_pw:" + password + "%2Bx@/postgres?host=" + host,
       "password authentication failed"},
      {"no server there", "postgresql://noven_pw:" + password + "@/postgres?host=/nonexistent",
       "No such file or directory"},
      {"malformed URI that libpq echoes", "postgresql://noven_pw:" + password + "@[::1/postgres",
       "IPv6 host address"},
      {"not a postgres URI", "mysql://noven_pw:" + password + "@db/x",
       "isn't a postgres:// or postgresql:// URI"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = PostgresStore::Open(c.url);
    ASSERT_FALSE(store.has_value());
    const std::string& text = store.error().message();
    // The message must still name the real cause, so hiding the password by dropping the whole
    // text would fail here.
    EXPECT_NE(text.find(c.want_part), std::string::npos) << text;
    // Searches for a piece from the middle made only of letters and digits. Percent-encoding
    // leaves such characters as they are, so an encoded or shortened copy of the password is found
    // too.
    EXPECT_EQ(text.find("7Hq"), std::string::npos) << "password shown: " << text;
  }
}

using noven_test::OwnCluster;

TEST_F(PostgresStoreTest, ServerRestartMidUseLosesNothingAndHeals) {
  // A restart would break other tests on the shared server, so this one runs a cluster of its own.
  OwnCluster cluster;
  ASSERT_TRUE(cluster.started()) << "could not start a cluster of the test's own";
  auto opened = PostgresStore::Open(cluster.url());
  ASSERT_EQ(ErrorOf(opened), "");
  PostgresStore& store = **opened;
  ASSERT_EQ(ErrorOf(store.SaveMessage("s", "user", "before")), "");
  ASSERT_EQ(ErrorOf(store.SaveSummary("s", "summary before", 1)), "");

  // Saves go on while the server goes down and comes back; those that
  // report success must all be there afterwards.
  std::atomic<bool> restarted{false};
  // Needs no lock: only the writer thread appends while it runs, and the main thread touches the
  // list again after join().
  std::vector<std::string> saved = {"before"};
  std::thread writer([&] {
    for (int i = 0; !restarted; ++i) {
      const std::string content = "during " + std::to_string(i);
      // A save may fail while the server is down, and that is accepted. Only content reported as
      // saved becomes a promise to check later.
      if (store.SaveMessage("s", "assistant", content)) saved.push_back(content);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  const bool restart_ok = cluster.Restart();
  // Set and joined before the restart result is asserted. A failed ASSERT returns from the test,
  // and destroying a thread that is still joinable would end the whole program.
  restarted = true;
  writer.join();
  ASSERT_TRUE(restart_ok) << "pg_ctl restart failed";

  // Every pooled connection died with the old server; the first read after
  // it is back must still succeed.
  auto messages = store.LoadMessagesWithID("s");
  ASSERT_EQ(ErrorOf(messages), "");
  auto summary = store.LoadSummary("s");
  ASSERT_EQ(ErrorOf(summary), "");
  EXPECT_EQ(summary->SummaryText, "summary before");
  ASSERT_EQ(ErrorOf(store.SaveMessage("s", "user", "after")), "");
  saved.push_back("after");

  messages = store.LoadMessagesWithID("s");
  ASSERT_EQ(ErrorOf(messages), "");
  std::vector<std::string> contents;
  for (const StoredMessage& m : *messages) contents.push_back(m.Content);
  // Checks that each reported save is present, not that the lists are equal. A row may have been
  // committed although the connection broke before the reply came, so extra rows are allowed.
  for (const std::string& content : saved) {
    EXPECT_NE(std::find(contents.begin(), contents.end(), content), contents.end())
        << content << " was reported saved but is gone";
  }
  store.Close();
}

}  // namespace
}  // namespace noven
