// The backup scripts in deploy/, against the real binary while learners
// keep asking: a backup opens and holds every row committed before it
// started, on both stores, and a backup that cannot finish leaves no file
// that could pass for one.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "support/command.h"
#include "support/mock_llm.h"
#include "support/pg_test_db.h"
#include "support/raw_http.h"
#include "support/service.h"
#include "support/temp_dir.h"

namespace noven_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Ends in a slash so that a script's name can be appended directly.
const std::string kDeploy = std::string(NOVEN_SOURCE_DIR) + "/deploy/";

// Expects one id per line, as both stores' Read queries print them. Blank lines are skipped, but
// std::stol throws on text that is not a number, so callers parse only the output of a command
// that succeeded.
std::set<long> ParseIds(const std::string& lines) {
  std::set<long> ids;
  std::istringstream in(lines);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) ids.insert(std::stol(line));
  }
  return ids;
}

// Asks one after another, about five a second (ten rows), until stopped.
class SteadyAsks {
 public:
  // The index picks one of three sessions in turn: asks 0, 1, 2 and 3 go to load-0, load-1, load-2
  // and load-0 again.
  explicit SteadyAsks(std::uint16_t port)
      : thread_([this, port] {
          for (int i = 0; !stop_; ++i) {
            const std::string body = R"({"session_id":"load-)" + std::to_string(i % 3) +
                                     R"(","question":"q)" + std::to_string(i) + R"("})";
            // A missing reply counts as failed, just like any status other than 200.
            auto reply = HttpExchange(port, BuildRequest("POST", "/api/v1/pendrava/ask", body),
                                      seconds(30));
            (reply && reply->status == 200 ? answered_ : failed_)++;
            std::this_thread::sleep_for(milliseconds(200));
          }
        }) {}
  ~SteadyAsks() { Stop(); }
  // The flag is read only between asks, so this blocks until the current ask and its pause are
  // over; after that both counters are final. The joinable check lets the destructor call it again
  // after an explicit stop.
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int answered() const { return answered_; }
  int failed() const { return failed_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0}, failed_{0};
  // Declared last because members are initialised in order: the thread reads the flag and the
  // counters as soon as it starts.
  std::thread thread_;
};

// One store as the tests see it: how to start the service on it, read its
// history's ids, back it up, and read the ids a backup holds.
struct StoreUnderTest {
  // Tests own a store through a base pointer, and the PostgreSQL one has a database to drop when
  // it is deleted.
  virtual ~StoreUnderTest() = default;
  virtual Service::Env Env() = 0;
  virtual std::set<long> LiveIds() = 0;
  virtual std::string BackupCommand(const std::string& dir) = 0;
  virtual std::set<long> BackupIds(const std::string& file) = 0;
};

struct SqliteUnderTest : StoreUnderTest {
  explicit SqliteUnderTest(std::string workdir) : db(workdir + "/data/noven.db") {}
  Service::Env Env() override { return {}; }
  std::set<long> LiveIds() override { return Read(db); }
  std::string BackupCommand(const std::string& dir) override {
    return kDeploy + "backup-sqlite " + ShellQuote(db) + " " + ShellQuote(dir);
  }
  std::set<long> BackupIds(const std::string& file) override { return Read(file); }

  // Serves the live file and a backup alike. The 5-second time-out lets the read wait for a lock
  // while the service is writing. A failed read records a test failure and yields an empty set.
  static std::set<long> Read(const std::string& path) {
    std::string out;
    int status = RunCommand("sqlite3 -bail " + ShellQuote(path) +
                                " '.timeout 5000' 'SELECT id FROM history ORDER BY id'",
                            out);
    EXPECT_EQ(status, 0) << "reading " << path << ": " << out;
    return status == 0 ? ParseIds(out) : std::set<long>{};
  }
  std::string db;
};

struct PostgresUnderTest : StoreUnderTest {
  PostgresUnderTest() : schema(TestDatabaseUrl()) {}
  // The name is empty unless BackupIds ran. The drop goes through the main test database, since
  // PostgreSQL refuses to drop the database a session is connected to.
  ~PostgresUnderTest() override {
    if (!restored.empty()) {
      std::string ignored;
      RunCommand("psql -q " + ShellQuote(TestDatabaseUrl()) + " -c " +
                     ShellQuote("DROP DATABASE IF EXISTS " + restored),
                 ignored);
    }
  }
  Service::Env Env() override { return {{"NOVEN_DATABASE_URL", schema.url()}}; }
  std::set<long> LiveIds() override { return Read(TestDatabaseUrl()); }
  std::string BackupCommand(const std::string& dir) override {
    return kDeploy + "backup-postgres " + ShellQuote(schema.url()) + " " + ShellQuote(dir) +
           " --schema=" + schema.name();
  }
  // Restores into a database of its own: the dump names the schema.
  std::set<long> BackupIds(const std::string& file) override {
    // Stored before anything can fail, so the destructor also cleans up after a restore that
    // breaks off.
    restored = "restore_" + schema.name();
    std::string out;
    EXPECT_EQ(RunCommand("psql -q " + ShellQuote(TestDatabaseUrl()) + " -c " +
                             ShellQuote("CREATE DATABASE " + restored),
                         out),
              0)
        << out;
    std::string url = TestDatabaseUrl();
    const std::size_t query = url.find('?');
    const std::size_t slash = url.rfind('/', query);
    url.replace(slash + 1, query - slash - 1, restored);
    EXPECT_EQ(RunCommand("pg_restore --exit-on-error --no-owner --dbname=" + ShellQuote(url) + " " +
                             ShellQuote(file),
                         out),
              0)
        << "the backup does not restore: " << out;
    return Read(url);
  }

  // With -At, psql prints bare values without header or padding, the form ParseIds needs. The
  // table is qualified by its schema, so the same query works on the live and the restored
  // database.
  std::set<long> Read(const std::string& url) {
    std::string out;
    int status = RunCommand("psql -At " + ShellQuote(url) + " -c " +
                                ShellQuote("SELECT id FROM " + schema.name() +
                                           ".history ORDER BY id"),
                            out);
    EXPECT_EQ(status, 0) << out;
    return status == 0 ? ParseIds(out) : std::set<long>{};
  }

  PgSchema schema;
  std::string restored;
};

// The only entry of `dir`, or "" (with a failure) when it holds another
// number of entries.
std::string OnlyFileIn(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename().string());
  }
  // EXPECT, not ASSERT, because gtest's fatal assertions can only be used in functions returning
  // void.
  EXPECT_EQ(names.size(), 1u) << "the backup directory must hold the backup alone";
  return names.size() == 1 ? dir + "/" + names[0] : "";
}

TEST(BackupTest, TakenUnderSteadyAsksHoldsEveryRowCommittedBeforeIt) {
  for (const std::string store : {"sqlite", "postgres"}) {
    SCOPED_TRACE(store);
    if (store == "postgres" && TestDatabaseUrl().empty()) {
      std::cout << "PostgreSQL part skipped: NOVEN_TEST_DATABASE_URL is unset; run ctest\n";
      continue;
    }
    // Declaration order matters below: destruction runs backwards, so the asks stop first, then
    // the service goes, then the store it writes to, and the model and directory last.
    TempDir dir;
    InstallSamplePrompts(dir.path());
    MockLlm llm;
    std::unique_ptr<StoreUnderTest> under;
    if (store == "sqlite") {
      under = std::make_unique<SqliteUnderTest>(dir.path());
    } else {
      under = std::make_unique<PostgresUnderTest>();
    }
    auto service = Service::StartServing(dir.path(), llm.url(), std::nullopt, under->Env());
    SteadyAsks asks(service->port());

    // Some history first, then the backup while the asks go on.
    const auto deadline = std::chrono::steady_clock::now() + seconds(60);
    std::set<long> before;
    // The last set read here is the yardstick: its rows were all visible before the backup command
    // started.
    while ((before = under->LiveIds()).size() < 10 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(100));
    }
    ASSERT_GE(before.size(), 10u) << "the asks stored too little to back up";
    const std::string backups = dir.Child("backups");
    std::string printed;
    ASSERT_EQ(RunCommand(under->BackupCommand(backups), printed), 0) << printed;
    // Rows went on being written while it ran, and after.
    const int answered = asks.answered();
    while (asks.answered() < answered + 2 &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(50));
    }
    asks.Stop();
    EXPECT_EQ(asks.failed(), 0) << "the backup held up the service's asks";

    const std::string file = OnlyFileIn(backups);
    ASSERT_FALSE(file.empty());
    EXPECT_EQ(printed, file + "\n") << "the script must print the backup's path";
    struct stat st;
    ASSERT_EQ(::stat(backups.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the backups hold conversations";
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Only group and other bits are tested, so 0600 and 0400 both pass.
    EXPECT_EQ(st.st_mode & 0077, 0u) << "the backup is open to other users";

    const std::set<long> saved = under->BackupIds(file);
    std::vector<long> lost;
    // The check goes one way: rows added during the backup may be in it. With 1, 2, 3 before and
    // 1, 3, 4 saved, only 2 is lost.
    for (long id : before) {
      if (!saved.contains(id)) lost.push_back(id);
    }
    EXPECT_TRUE(lost.empty()) << lost.size() << " of " << before.size()
                              << " rows committed before the backup are missing from it";
    // The asks have stopped, so the live count is final and bounds what an earlier backup can
    // hold.
    EXPECT_LE(saved.size(), under->LiveIds().size());
  }
}

TEST(BackupTest, SqliteBackupThatCannotFinishLeavesNoFile) {
  struct Case {
    std::string name;
    bool create_db;
    // Needs create_db as well, since the lock is taken on the connection opened there.
    bool lock_db;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"no database", false, false, "no such database"},
      {"a writer holds the database past the 5 s wait", true, true, "VACUUM INTO failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string db = dir.Child("noven.db");
    sqlite3* holder = nullptr;
    if (c.create_db) {
      ASSERT_EQ(sqlite3_open(db.c_str(), &holder), SQLITE_OK);
      ASSERT_EQ(sqlite3_exec(holder, "CREATE TABLE history (id INTEGER PRIMARY KEY)", nullptr,
                             nullptr, nullptr),
                SQLITE_OK);
    }
    if (c.lock_db) {
      // The transaction stays open while the script runs, so its wait for the database runs out.
      ASSERT_EQ(sqlite3_exec(holder, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    }
    const std::string backups = dir.Child("backups");
    std::string out;
    const int status =
        RunCommand(kDeploy + "backup-sqlite " + ShellQuote(db) + " " + ShellQuote(backups), out);
    // Closing the connection rolls back the open transaction and frees the lock, before any
    // expectation is checked.
    if (holder != nullptr) sqlite3_close(holder);
    EXPECT_NE(status, 0) << "a backup that failed must say so: " << out;
    EXPECT_NE(out.find(c.problem), std::string::npos) << out;
    // The script may fail before or after making the directory; is_empty would throw on a missing
    // path.
    if (std::filesystem::exists(backups)) {
      EXPECT_TRUE(std::filesystem::is_empty(backups))
          << "a failed backup left a file behind: " << out;
    }
  }
}

}  // namespace
}  // namespace noven_test
