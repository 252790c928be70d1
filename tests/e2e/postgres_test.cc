// The service on PostgreSQL, against the real binary: several instances on
// one database behave as one, a server restart costs only the asks that
// meet it, and a URL that cannot be used stops start-up without showing
// its password.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "platform/json_reader.h"
#include "support/mock_llm.h"
#include "support/pg_test_db.h"
#include "support/raw_http.h"
#include "support/readyz_probe.h"
#include "support/service.h"
#include "support/temp_dir.h"

namespace {

using noven_test::BuildRequest;
using noven_test::HttpExchange;
using noven_test::MockLlm;
using noven_test::PgSchema;
using noven_test::Service;
using noven_test::TempDir;
using std::chrono::seconds;

std::string AskBody(const std::string& session, const std::string& question) {
  return R"({"session_id":")" + session + R"(","question":")" + question + R"("})";
}

int Status(const Service& service, const std::string& session, const std::string& question) {
  auto reply = HttpExchange(
      service.port(), BuildRequest("POST", "/api/v1/pendrava/ask", AskBody(session, question)),
      seconds(60));
  return reply ? reply->status : 0;
}

std::unique_ptr<Service> StartOn(TempDir& dir, const MockLlm& llm, const std::string& url) {
  noven_test::InstallSamplePrompts(dir.path());
  return Service::StartServing(dir.path(), llm.url(), std::nullopt, {{"NOVEN_DATABASE_URL", url}});
}

class PostgresServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (noven_test::TestDatabaseUrl().empty()) GTEST_SKIP() << "no test cluster; run ctest";
  }
};

TEST_F(PostgresServiceTest, TwoInstancesServeOneSessionAsOne) {
  PgSchema schema(noven_test::TestDatabaseUrl());
  MockLlm llm;
  llm.SetResponder([](const noven_test::RecordedRequest& r) {
    return noven_test::ScriptedReply::Answer("seen " + std::to_string(r.body.size()));
  });
  TempDir dir_a, dir_b;
  auto a = StartOn(dir_a, llm, schema.url());
  auto b = StartOn(dir_b, llm, schema.url());

  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(Status(i % 2 ? *b : *a, "shared", "question-" + std::to_string(i)), 200);
  }
  // Each ask, whichever instance served it, sent every earlier turn.
  std::vector<noven_test::RecordedRequest> requests = llm.requests();
  ASSERT_EQ(requests.size(), 6u);
  for (std::size_t i = 1; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(requests[i].body.find("question-" + std::to_string(i - 1)), std::string::npos)
        << "the other instance's turn was missing from the context";
  }
  EXPECT_EQ(schema.Sql("SELECT count(*)::text FROM history WHERE session_id = 'shared'"),
            std::vector<std::string>{"12"});
}

TEST_F(PostgresServiceTest, ServerRestartCostsOnlyTheAsksThatMeetIt) {
  noven_test::OwnCluster cluster;
  ASSERT_TRUE(cluster.started());
  MockLlm llm;
  TempDir dir;
  auto service = StartOn(dir, llm, cluster.url());
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Status(*service, "before", std::to_string(i)), 200);

  std::atomic<bool> restarted{false};
  auto during = std::async(std::launch::async, [&] {
    std::vector<int> statuses;
    for (int i = 0; !restarted && i < 500; ++i) {
      statuses.push_back(Status(*service, "during" + std::to_string(i), "q"));
    }
    return statuses;
  });
  ASSERT_TRUE(cluster.Restart());
  restarted = true;
  int answered = 0;
  for (int status : during.get()) {
    EXPECT_TRUE(status == 200 || status == 500) << "an ask during the outage got " << status;
    answered += status == 200 ? 1 : 0;
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Status(*service, "after", std::to_string(i)), 200) << "the service did not heal";
  }

  PgSchema check(cluster.url());
  EXPECT_EQ(check.Sql("SELECT count(*)::text FROM public.history WHERE session_id = 'before'"),
            std::vector<std::string>{"6"})
      << "rows stored before the restart were lost";
  EXPECT_EQ(check.Sql("SELECT count(*)::text FROM public.history WHERE session_id = 'after'"),
            std::vector<std::string>{"6"});
  // An answered ask has both rows, or the event log says which is missing.
  const std::string log = noven_test::ReadFile(dir.Child("data/noven.log"));
  std::size_t failed_saves = 0;
  for (std::size_t at = log.find("msg=save_message_failed"); at != std::string::npos;
       at = log.find("msg=save_message_failed", at + 1)) {
    ++failed_saves;
  }
  const std::vector<std::string> stored =
      check.Sql("SELECT count(*)::text FROM public.history WHERE session_id LIKE 'during%'");
  EXPECT_EQ(stored, std::vector<std::string>{std::to_string(2 * answered - failed_saves)})
      << answered << " answered, " << failed_saves << " failed saves logged";
}

// Stops the given server processes while it lives, as a frozen host or a
// hung disk would, and lets them go on however the test ends.
class FrozenProcesses {
 public:
  explicit FrozenProcesses(std::vector<pid_t> pids) : pids_(std::move(pids)) {
    for (pid_t pid : pids_) ::kill(pid, SIGSTOP);
  }
  ~FrozenProcesses() { Thaw(); }
  void Thaw() {
    for (pid_t pid : pids_) ::kill(pid, SIGCONT);
    pids_.clear();
  }
  FrozenProcesses(const FrozenProcesses&) = delete;
  FrozenProcesses& operator=(const FrozenProcesses&) = delete;

 private:
  std::vector<pid_t> pids_;
};

// Every server process of the service's pool stopped: a query waits for
// the statement time-out and its grace (about 11 s), /readyz for the
// check's deadline alone. Only the schema's own processes are stopped, so
// the tests sharing the cluster go on.
TEST_F(PostgresServiceTest, ReadyzAnswersWithinTwoSecondsBehindAFrozenServer) {
  PgSchema schema(noven_test::TestDatabaseUrl());
  MockLlm llm;
  TempDir dir;
  auto service = StartOn(dir, llm, schema.url());
  auto get_readyz = [&] {
    return HttpExchange(service->port(), BuildRequest("GET", "/readyz"), seconds(30));
  };
  ASSERT_EQ(get_readyz()->status, 200);
  std::vector<pid_t> pids;
  for (const std::string& pid :
       schema.Sql("SELECT pid::text FROM pg_stat_activity WHERE application_name = '" +
                  schema.name() + "'")) {
    pids.push_back(static_cast<pid_t>(std::stol(pid)));
  }
  ASSERT_FALSE(pids.empty()) << "the pool's server processes were not found";

  FrozenProcesses frozen(pids);
  noven_test::ExpectReadyzFailsFastOnAHungStore(get_readyz, 2);
  frozen.Thaw();
  noven_test::ExpectReadyzComesBack(get_readyz, 40);
}

TEST(PostgresStartupTest, ASchemaNewerThanTheBinaryStopsStartUp) {
  if (noven_test::TestDatabaseUrl().empty()) GTEST_SKIP() << "no test cluster; run ctest";
  noven_test::PgSchema schema(noven_test::TestDatabaseUrl());
  schema.Sql(
      "CREATE TABLE noven_schema (single BOOLEAN PRIMARY KEY DEFAULT true CHECK (single), "
      "version INTEGER NOT NULL)");
  schema.Sql("INSERT INTO noven_schema (version) VALUES (2)");
  TempDir dir;
  noven_test::InstallSamplePrompts(dir.path());
  Service service(noven_test::ServiceOptions{
      dir.path(),
      {"-addr", "127.0.0.1:" + std::to_string(noven_test::FreePort())},
      {{"NOVEN_DATABASE_URL", schema.url()}}});
  EXPECT_EQ(service.WaitForExit(seconds(30)), 1) << service.Stdout();
  EXPECT_TRUE(service.Stdout().starts_with("The database didn't build,detail: "))
      << service.Stdout();
  EXPECT_NE(service.Stdout().find("the database's schema is version 2, newer than this build's 1"),
            std::string::npos)
      << "the operator must learn why: " << service.Stdout();
  EXPECT_EQ(service.Stdout().find("The noven server on"), std::string::npos) << "nothing may listen";
}

TEST(PostgresStartupTest, AnUnusableUrlStopsStartUpWithoutShowingItsPassword) {
  TempDir dir;
  noven_test::InstallSamplePrompts(dir.path());
  struct Case {
    std::string url;
    std::string want_printed;
  };
  const std::vector<Case> cases = {
      {"mysql://root:hunter2@localhost/noven", "NOVEN_DATABASE_URL"},
      {"postgresql://noven:hunter2@127.0.0.1:1/noven?connect_timeout=1",
       "The database didn't build,detail: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_printed);
    noven_test::ServiceOptions options;
    options.workdir = dir.path();
    options.args = {"-addr", "127.0.0.1:" + std::to_string(noven_test::FreePort())};
    options.env = {{"NOVEN_DATABASE_URL", c.url}};
    Service service(options);
    EXPECT_EQ(service.WaitForExit(seconds(30)), 1);
    EXPECT_NE(service.Stdout().find(c.want_printed), std::string::npos) << service.Stdout();
    EXPECT_EQ((service.Stdout() + service.Stderr()).find("hunter2"), std::string::npos)
        << "the password was shown";
  }
}

}  // namespace
