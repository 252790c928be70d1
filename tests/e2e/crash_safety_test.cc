// The store under hard conditions: the process killed mid-flight, the
// database locked by another process, the disk full. Answers the client got
// are never lost, failures are recorded, and the file stays sound.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/mount.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/ask_probe.h"
#include "support/mock_llm.h"
#include "support/process_stats.h"
#include "support/raw_http.h"
#include "support/service.h"
#include "support/temp_dir.h"

namespace noven_test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::string QuestionOf(const RecordedRequest& request) { return QuestionOfPayload(request.body); }

std::string AnswerTo(const std::string& question) { return "answer to " + question; }

ScriptedReply Echo(const RecordedRequest& r) {
  return ScriptedReply::Answer(AnswerTo(QuestionOf(r)));
}

std::vector<std::string> Rows(const std::vector<noven::StoredMessage>& stored) {
  std::vector<std::string> rows;
  for (const auto& m : stored) rows.push_back(m.Role + ":" + m.Content);
  return rows;
}

std::string SaveFailedEvent(const std::string& role, const std::string& err) {
  return " level=INFO msg=save_message_failed role=" + role + " err=\"The err is " + err + "\"\n";
}

// Another process's write transaction on the database file, from this
// process: BEGIN EXCLUSIVE keeps every other connection out, readers too.
class ExclusiveLock {
 public:
  explicit ExclusiveLock(const std::string& db_path) {
    if (sqlite3_open_v2(db_path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
      held_ = sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
  }
  ~ExclusiveLock() {
    if (held_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close_v2(db_);
  }
  ExclusiveLock(const ExclusiveLock&) = delete;
  ExclusiveLock& operator=(const ExclusiveLock&) = delete;

  bool held() const { return held_; }

 private:
  sqlite3* db_ = nullptr;
  bool held_ = false;
};

class CrashSafetyTest : public ::testing::Test {
 protected:
  void SetUp() override { llm_.SetResponder(Echo); }

  // Starts the service in `workdir` (by default the test's directory).
  void Start(const std::string& workdir = "") {
    workdir_ = workdir.empty() ? dir_.path() : workdir;
    if (!fs::exists(workdir_ + "/prompts")) InstallSamplePrompts(workdir_);
    service_ = Service::StartServing(workdir_, llm_.url());
  }

  std::string DbPath() const { return workdir_ + "/data/noven.db"; }
  std::string Log() const { return ReadFile(workdir_ + "/data/noven.log"); }

  std::optional<HttpReply> Ask(const std::string& session, const std::string& question) {
    return HttpExchange(service_->port(),
                        BuildRequest("POST", kAskPath, AskRequestBody(session, question)),
                        seconds(60));
  }

  // An ask that is answered and stored.
  void ExpectAnsweredAndStored(const std::string& session, const std::string& question) {
    auto reply = Ask(session, question);
    ASSERT_TRUE(reply.has_value()) << "no response";
    EXPECT_EQ(reply->status, 200) << reply->body;
    EXPECT_EQ(Rows(History(session)),
              (std::vector<std::string>{"user:" + question, "assistant:" + AnswerTo(question)}));
  }

  std::vector<noven::StoredMessage> History(const std::string& session) {
    auto rows = StoredHistory(DbPath(), session);
    EXPECT_TRUE(rows.has_value()) << "the database cannot be read";
    return rows.value_or(std::vector<noven::StoredMessage>{});
  }

  TempDir dir_;
  MockLlm llm_;
  std::string workdir_;
  std::unique_ptr<Service> service_;
};

// Long enough that storing one spans many database pages.
std::string LongAnswerTo(const std::string& question) {
  return AnswerTo(question) + std::string(64 * 1024, '.');
}

// Rows shortened for failure messages: the start of each, and its size.
std::vector<std::string> Brief(const std::vector<std::string>& rows) {
  std::vector<std::string> brief;
  for (const std::string& row : rows) {
    brief.push_back(row.substr(0, 40) + " [" + std::to_string(row.size()) + " bytes]");
  }
  return brief;
}

TEST_F(CrashSafetyTest, KilledWithAsksInFlightKeepsEveryAnsweredAsk) {
  // Answers spread over a second and a half, so the kill lands while some
  // asks wait on the model and others are being stored.
  llm_.SetResponder([](const RecordedRequest& r) {
    const std::string question = QuestionOf(r);
    ScriptedReply reply = ScriptedReply::Answer(LongAnswerTo(question));
    reply.delay = milliseconds(std::hash<std::string>{}(question) % 1500);
    return reply;
  });
  Start();
  constexpr int kAsks = 100;
  std::atomic<int> answered{0};
  std::vector<std::future<int>> asks;
  for (int i = 0; i < kAsks; ++i) {
    asks.push_back(std::async(std::launch::async, [this, i, &answered] {
      auto reply = Ask("crash-" + std::to_string(i), "q" + std::to_string(i));
      const int status = reply ? reply->status : 0;
      if (status == 200) ++answered;
      return status;
    }));
  }
  ASSERT_TRUE(Eventually([&] { return answered >= 30; }, seconds(60)))
      << "only " << answered << " asks were answered";
  service_->Kill(SIGKILL);
  ASSERT_EQ(service_->WaitForExit(seconds(10)), -SIGKILL);
  std::vector<int> statuses;
  for (auto& ask : asks) statuses.push_back(ask.get());

  Start();
  EXPECT_EQ(IntegrityCheck(DbPath()), "ok");
  int cut_off = 0;
  for (int i = 0; i < kAsks; ++i) {
    SCOPED_TRACE("ask " + std::to_string(i) + ", status " + std::to_string(statuses[i]));
    const std::string question = "q" + std::to_string(i);
    const std::vector<std::string> whole = {"user:" + question,
                                            "assistant:" + LongAnswerTo(question)};
    const std::vector<std::string> rows = Rows(History("crash-" + std::to_string(i)));
    if (statuses[i] == 200) {
      EXPECT_EQ(Brief(rows), Brief(whole)) << "an answered ask lost its rows";
      EXPECT_TRUE(rows == whole) << "an answered ask's rows changed";
      continue;
    }
    ++cut_off;
    // Cut off somewhere: nothing, the question, or both were stored.
    ASSERT_LE(rows.size(), 2u) << "stored: " << testing::PrintToString(Brief(rows));
    EXPECT_TRUE(std::equal(rows.begin(), rows.end(), whole.begin()))
        << "a wrong row was stored: " << testing::PrintToString(Brief(rows));
  }
  EXPECT_GT(cut_off, 0) << "the kill came after every ask had finished";
  llm_.SetResponder(Echo);
  ExpectAnsweredAndStored("after-restart", "still writable?");
}

TEST_F(CrashSafetyTest, LockedDatabaseIsSurvived) {
  Start();
  ExpectAnsweredAndStored("before", "first");
  std::unique_ptr<ExclusiveLock> lock;

  // Taken while the model is thinking: the reads are done, both saves wait
  // out the 5-second busy time-out and fail.
  llm_.SetResponder([&](const RecordedRequest& r) {
    lock = std::make_unique<ExclusiveLock>(DbPath());
    return Echo(r);
  });
  auto reply = Ask("locked-saves", "q");
  ASSERT_TRUE(lock && lock->held()) << "the test could not lock the database";
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200) << "a failed save fails the request";
  EXPECT_EQ(reply->body, R"({"status":"ok","session_id":"locked-saves","answer":"answer to q"})"
                         "\n");
  const std::string busy = "database is locked (5) (SQLITE_BUSY)";
  const std::string log = Log();
  const std::size_t user_event = log.find(SaveFailedEvent("user", busy));
  EXPECT_NE(user_event, std::string::npos) << log;
  EXPECT_NE(log.find(SaveFailedEvent("assistant", busy), user_event), std::string::npos)
      << "the answer's failed save is not recorded after the question's\n"
      << log;

  // Taken before the ask: reading the history waits it out too.
  llm_.SetResponder(Echo);
  const std::size_t calls = llm_.requests().size();
  reply = Ask("locked-reads", "q");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(
      reply->body,
      R"({"status":"error","error_code":"internal_error","message":"failed to build the context"})");
  EXPECT_EQ(llm_.requests().size(), calls) << "the model was asked without a context";

  lock.reset();
  EXPECT_TRUE(History("locked-saves").empty());
  EXPECT_TRUE(History("locked-reads").empty());
  EXPECT_EQ(Log(), log) << "events beyond the two failed saves";
  EXPECT_EQ(service_->WaitForExit(milliseconds(0)), std::nullopt) << "the service died";
  ExpectAnsweredAndStored("after", "unlocked");
  EXPECT_EQ(Rows(History("before")),
            (std::vector<std::string>{"user:first", "assistant:" + AnswerTo("first")}));
}

// A small tmpfs of its own, for a disk that can really fill up.
class ScopedTmpfs {
 public:
  ScopedTmpfs(const std::string& path, const std::string& size) : path_(path) {
    fs::create_directories(path);
    if (::mount("tmpfs", path.c_str(), "tmpfs", 0, ("size=" + size).c_str()) == 0) {
      mounted_ = true;
    } else {
      error_ = std::strerror(errno);
    }
  }
  ~ScopedTmpfs() {
    if (mounted_) ::umount2(path_.c_str(), MNT_DETACH);
  }
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;

  bool mounted() const { return mounted_; }
  const std::string& error() const { return error_; }

 private:
  std::string path_;
  bool mounted_ = false;
  std::string error_;
};

// Writes to `path` until the file system refuses another byte.
void FillUp(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::setvbuf(f, nullptr, _IONBF, 0);
  const std::string block(64 * 1024, 'f');
  for (std::size_t size = block.size(); size > 0; size /= 2) {
    while (std::fwrite(block.data(), 1, size, f) == size) {
    }
    std::clearerr(f);
  }
  std::fclose(f);
}

TEST_F(CrashSafetyTest, FullDiskFailsTheSavesWithoutHarmingTheFile) {
  const std::string disk = dir_.Child("disk");
  ScopedTmpfs tmpfs(disk, "4m");
  if (!tmpfs.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs root): " << tmpfs.error();
  // The event log lives on another disk, so the events of a full disk can
  // be read; the database alone faces the shortage.
  fs::create_directories(disk + "/data");
  fs::create_symlink(dir_.Child("noven.log"), disk + "/data/noven.log");
  Start(disk);
  ExpectAnsweredAndStored("before", "first");

  FillUp(disk + "/filler");
  auto reply = Ask("full", "q");
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"({"status":"ok","session_id":"full","answer":"answer to q"})"
                         "\n");
  const std::string full = "database or disk is full (13)";
  const std::string log = Log();
  EXPECT_NE(log.find(SaveFailedEvent("user", full)), std::string::npos) << log;
  EXPECT_NE(log.find(SaveFailedEvent("assistant", full)), std::string::npos) << log;
  EXPECT_TRUE(History("full").empty());

  fs::remove(disk + "/filler");
  EXPECT_EQ(IntegrityCheck(DbPath()), "ok");
  ExpectAnsweredAndStored("after", "room again");
  EXPECT_EQ(Rows(History("before")),
            (std::vector<std::string>{"user:first", "assistant:" + AnswerTo("first")}));
  service_.reset();  // before the tmpfs goes
}

}  // namespace
}  // namespace noven_test
