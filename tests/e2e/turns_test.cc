// A learner's turns as the real binary stores them: two asks of one session
// at once each keep their question next to its answer, on one instance or
// two sharing PostgreSQL; and a session deleted while an ask is condensing
// it stays deleted.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "noven/context.h"
#include "noven/postgres_store.h"
#include "support/ask_probe.h"
#include "support/mock_llm.h"
#include "support/pg_test_db.h"
#include "support/raw_http.h"
#include "support/service.h"
#include "support/temp_dir.h"

namespace noven_test {
namespace {

using std::chrono::seconds;

constexpr int kRounds = 200;

std::string AnswerTo(const std::string& question) { return "answer to " + question; }

bool IsCompression(const RecordedRequest& request) {
  return SystemPromptOfPayload(request.body) == noven::CompressorInstructions;
}

int Ask(const Service& service, const std::string& session, const std::string& question,
        const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  auto reply = HttpExchange(
      service.port(), BuildRequest("POST", kAskPath, AskRequestBody(session, question), headers),
      seconds(60));
  return reply ? reply->status : 0;
}

// "" when `rows` are whole turns, each question followed by its answer;
// otherwise the rows as stored.
std::string BrokenTurns(const std::vector<noven::StoredMessage>& rows) {
  bool whole = rows.size() % 2 == 0;
  for (std::size_t i = 0; whole && i < rows.size(); i += 2) {
    whole = rows[i].Role == "user" && rows[i + 1].Role == "assistant" &&
            rows[i + 1].Content == AnswerTo(rows[i].Content);
  }
  if (whole) return "";
  std::string shown;
  for (const noven::StoredMessage& m : rows) shown += " [" + m.Role + ":" + m.Content + "]";
  return shown;
}

// Two asks of one session at once, `kRounds` times, a fresh session each
// round: the first through `a`, the second through `b`. Then every
// session must hold two whole turns.
void AskInPairs(const Service& a, const Service& b, noven::Store& store) {
  for (int round = 0; round < kRounds; ++round) {
    const std::string session = "pair-" + std::to_string(round);
    auto first = std::async(std::launch::async, [&] { return Ask(a, session, "first"); });
    auto second = std::async(std::launch::async, [&] { return Ask(b, session, "second"); });
    ASSERT_EQ(first.get(), 200) << session;
    ASSERT_EQ(second.get(), 200) << session;
  }
  int broken = 0;
  for (int round = 0; round < kRounds; ++round) {
    const std::string session = "pair-" + std::to_string(round);
    auto rows = store.LoadMessagesWithID(session);
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    EXPECT_EQ(rows->size(), 4u) << session;
    const std::string shown = BrokenTurns(*rows);
    if (!shown.empty() && ++broken <= 5) ADD_FAILURE() << session << " interleaved:" << shown;
  }
  EXPECT_EQ(broken, 0) << "sessions whose turns interleaved, of " << kRounds;
}

class TurnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    llm_.SetResponder([](const RecordedRequest& r) {
      return ScriptedReply::Answer(AnswerTo(QuestionOfPayload(r.body)));
    });
    InstallSamplePrompts(dir_.path());
  }

  TempDir dir_;
  MockLlm llm_;
};

TEST_F(TurnsTest, TwoAsksOfOneSessionAtOnceStoreWholeTurns) {
  auto service = Service::StartServing(dir_.path(), llm_.url());
  ASSERT_NE(service, nullptr);
  std::unique_ptr<noven::Store> store = OpenServiceStore(dir_.path());
  AskInPairs(*service, *service, *store);
  store->Close();
}

TEST_F(TurnsTest, TwoInstancesOnPostgresStoreWholeTurns) {
  if (TestDatabaseUrl().empty()) GTEST_SKIP() << "no test cluster; run ctest";
  PgSchema schema(TestDatabaseUrl());
  TempDir other;
  InstallSamplePrompts(other.path());
  const Service::Env env = {{"NOVEN_DATABASE_URL", schema.url()}};
  auto a = Service::StartServing(dir_.path(), llm_.url(), std::nullopt, env);
  auto b = Service::StartServing(other.path(), llm_.url(), std::nullopt, env);
  auto store = noven::PostgresStore::Open(schema.url());
  ASSERT_TRUE(store.has_value()) << store.error().message();
  AskInPairs(*a, *b, **store);
  (*store)->Close();
}

// The ask condenses the session's old turns while the learner deletes it;
// the summary the model then returns is of turns that no longer exist and
// must not be stored. Only the ask's own question and answer may follow.
TEST_F(TurnsTest, DeletionDuringACompressionLeavesNoSummary) {
  std::promise<void> compressing;
  std::atomic<bool> told{false};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  llm_.SetResponder([&, released](const RecordedRequest& r) {
    if (!IsCompression(r)) return ScriptedReply::Answer(AnswerTo(QuestionOfPayload(r.body)));
    if (!told.exchange(true)) compressing.set_value();
    // Bounded, so a fault here fails the test rather than hanging it.
    released.wait_for(seconds(60));
    return ScriptedReply::Answer("a summary of the deleted turns");
  });
  auto service =
      Service::StartServing(dir_.path(), llm_.url(), std::nullopt, {{"NOVEN_API_TOKEN", "s3cret"}});
  ASSERT_NE(service, nullptr);
  const std::vector<std::pair<std::string, std::string>> bearer = {
      {"Authorization", "Bearer s3cret"}};

  // Five 6 KB turns: the sixth ask is over budget with old turns to condense.
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(
        Ask(*service, "doomed", "question " + std::to_string(i) + std::string(6000, 'q'), bearer),
        200);
  }
  auto last = std::async(std::launch::async,
                         [&] { return Ask(*service, "doomed", "the last question", bearer); });
  ASSERT_EQ(compressing.get_future().wait_for(seconds(60)), std::future_status::ready)
      << "the sixth ask did not condense the session";
  auto deleted = HttpExchange(
      service->port(), BuildRequest("DELETE", "/api/v1/pendrava/sessions/doomed", "", bearer));
  release.set_value();
  ASSERT_TRUE(deleted.has_value());
  EXPECT_EQ(deleted->status, 204);
  EXPECT_EQ(last.get(), 200) << "a dropped summary must not cost the learner the answer";

  std::unique_ptr<noven::Store> store = OpenServiceStore(dir_.path());
  auto summary = store->LoadSummary("doomed");
  ASSERT_TRUE(summary.has_value()) << summary.error().message();
  EXPECT_EQ(summary->SummaryText, "") << "the deleted turns came back as a summary";
  auto rows = store->LoadMessagesWithID("doomed");
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  EXPECT_EQ(BrokenTurns(*rows), "");
  EXPECT_EQ(rows->size(), 2u) << "only the last ask's own turn may follow the deletion";
  store->Close();
  const std::string log = ReadFile(dir_.Child("data/noven.log"));
  const std::size_t event = log.find("msg=context_compress session=doomed");
  ASSERT_NE(event, std::string::npos) << "the compression was not logged:\n" << log;
  EXPECT_NE(log.substr(event, log.find('\n', event) - event).find(" ok=false err=compress_failed"),
            std::string::npos)
      << "the dropped summary was not logged as a failed compression:\n"
      << log;
}

}  // namespace
}  // namespace noven_test
