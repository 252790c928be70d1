// The store under pressure, against the real binary: a process short of
// descriptors with many slow asks in flight at once. Asks may fail then,
// with their usual statuses, but none may be answered 200 without both of
// its rows stored, and no save may fail without its line in the event log.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/ask_probe.h"
#include "support/mock_llm.h"
#include "support/raw_http.h"
#include "support/service.h"
#include "support/temp_dir.h"

namespace noven_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The lines of `text` that hold `needle`, each with its line feed.
std::string LinesWith(const std::string& text, const std::string& needle) {
  std::string lines;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    const std::size_t start = text.rfind('\n', at);
    const std::size_t begin = start == std::string::npos ? 0 : start + 1;
    const std::size_t end = text.find('\n', at);
    lines += text.substr(begin, end == std::string::npos ? std::string::npos : end + 1 - begin);
  }
  return lines;
}

std::size_t CountLines(const std::string& text, const std::string& needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

TEST(StorePressureTest, FewDescriptorsAndManySlowAsksStoreBothRowsOfEvery200) {
  // About a dozen asks fit in 64 descriptors (each holds its client's
  // socket and three for its model call), so most of the 160 wait in the
  // listen queue while the rest take every descriptor the process has.
  constexpr std::uint64_t kOpenFiles = 64;
  constexpr int kAsks = 160;
  TempDir dir;
  InstallSamplePrompts(dir.path());
  MockLlm llm;
  llm.SetResponder([](const RecordedRequest& request) {
    ScriptedReply reply = ScriptedReply::Answer("answer to " + QuestionOfPayload(request.body));
    reply.delay = milliseconds(1500);
    return reply;
  });
  auto service = Service::StartServing(dir.path(), llm.url(), kOpenFiles);
  // One ask while descriptors are plenty. Under the sanitizers, the first
  // check of an object's dynamic type probes memory through a pipe; out of
  // descriptors, that probe fails and is reported as a bad object. Once
  // each type on the ask's path has been checked, the checks are cached.
  auto warm = HttpExchange(
      service->port(), BuildRequest("POST", kAskPath, AskRequestBody("warm", "q")), seconds(30));
  ASSERT_TRUE(warm.has_value() && warm->status == 200) << "an ordinary ask failed";

  std::vector<int> statuses(kAsks, 0);  // 0: no response
  std::vector<std::thread> askers;
  for (int i = 0; i < kAsks; ++i) {
    askers.emplace_back([&, i] {
      const std::string body = AskRequestBody("s" + std::to_string(i), "q" + std::to_string(i));
      auto reply = HttpExchange(service->port(), BuildRequest("POST", kAskPath, body), seconds(90));
      if (reply) statuses[i] = reply->status;
    });
  }
  for (std::thread& asker : askers) asker.join();

  const std::string db = dir.Child("data/noven.db");
  const std::string log = ReadFile(dir.Child("data/noven.log"));
  const std::size_t failed_saves = CountLines(log, "msg=save_message_failed");
  int answered = 0;
  std::size_t missing_rows = 0;
  for (int i = 0; i < kAsks; ++i) {
    const std::string session = "s" + std::to_string(i);
    auto rows = StoredHistory(db, session);
    ASSERT_TRUE(rows.has_value()) << "the database cannot be read";
    if (statuses[i] != 200) continue;
    ++answered;
    const std::vector<std::string> want = {"user:q" + std::to_string(i),
                                           "assistant:answer to q" + std::to_string(i)};
    std::vector<std::string> got;
    for (const noven::StoredMessage& row : *rows) got.push_back(row.Role + ":" + row.Content);
    if (got.size() < 2) missing_rows += 2 - got.size();
    EXPECT_EQ(got, want) << session << " was answered 200";
  }
  std::map<int, int> by_status;
  for (int status : statuses) ++by_status[status];
  std::string tally;
  for (const auto& [status, n] : by_status) {
    tally += " " + std::to_string(n) + " x " + std::to_string(status);
  }
  SCOPED_TRACE("statuses (0: no response):" + tally);
  EXPECT_GT(answered, 0) << "no ask was answered at all; the test shows nothing\n"
                         << service->Stdout() << service->Stderr();
  EXPECT_EQ(missing_rows, 0u) << failed_saves << " save_message_failed lines in the log:\n"
                              << LinesWith(log, "msg=save_message_failed");
  EXPECT_GE(failed_saves, missing_rows) << "a save failed without its log line:\n" << log;
  EXPECT_EQ(IntegrityCheck(db), "ok");
}

}  // namespace
}  // namespace noven_test
