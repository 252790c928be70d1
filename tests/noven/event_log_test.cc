#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "noven/event_log.h"
#include "support/temp_dir.h"

namespace noven {
namespace {

namespace fs = std::filesystem;
using noven_test::ReadFile;
using noven_test::ScopedCwd;
using noven_test::TempDir;
using platform::Status;
using platform::kv::Value;

constexpr char kLog[] = "data/noven.log";

struct Line {
  std::string time;
  std::string rest;  // everything after "msg="
};

// Checks the fixed head of a line and splits off its timestamp.
std::optional<Line> ParseLine(const std::string& line) {
  static const std::regex head(
      R"(time=(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(?:Z|[+-]\d\d:\d\d)) level=INFO msg=)");
  std::smatch match;
  if (!std::regex_search(line, match, head, std::regex_constants::match_continuous)) {
    return std::nullopt;
  }
  return Line{match[1].str(), match.suffix().str()};
}

// The file's lines; a final line without its line feed is reported.
std::vector<std::string> Lines(const std::string& path) {
  const std::string text = ReadFile(path);
  EXPECT_TRUE(text.empty() || text.back() == '\n') << "last line is not terminated: " << text;
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

class EventLogTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory("data"); }

  TempDir dir_;
  ScopedCwd cwd_{dir_.path()};
};

TEST_F(EventLogTest, AppendsOneLinePerEventWithFieldsInOrder) {
  struct Case {
    const char* event;
    std::vector<Value> attrs;
    std::string want;  // the line after "msg="
  };
  const std::vector<Case> cases = {
      {"context_compress", {}, "context_compress"},
      {"save_message_failed",
       {"role", "assistant", "err", "The Sessionid or Content is empty"},
       R"(save_message_failed role=assistant err="The Sessionid or Content is empty")"},
      {"context_compress",
       {"session_id", "abc-1", "before_bytes", 40000, "ok", true, "delta", -7, "err", ""},
       R"(context_compress session_id=abc-1 before_bytes=40000 ok=true delta=-7 err="")"},
      {"odd event", {"k", "two\nlines"}, R"("odd event" k="two\nlines")"},
      {"e", {"a", "b", "c"}, "e a=b !BADKEY=c"},
  };
  const std::string before = platform::kv::FormatLocalTimestamp(std::chrono::system_clock::now());
  for (const Case& c : cases) {
    Status appended = AppendEventLog(kLog, c.event, std::span<const Value>(c.attrs));
    ASSERT_TRUE(appended) << c.want << ": " << appended.error().message();
  }
  const std::string after = platform::kv::FormatLocalTimestamp(std::chrono::system_clock::now());

  std::vector<std::string> lines = Lines(kLog);
  ASSERT_EQ(lines.size(), cases.size()) << "each event must add exactly one line";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].want);
    std::optional<Line> line = ParseLine(lines[i]);
    ASSERT_TRUE(line.has_value()) << "malformed head: " << lines[i];
    EXPECT_EQ(line->rest, cases[i].want);
    // Same format and zone, so text order is time order.
    EXPECT_LE(before, line->time);
    EXPECT_LE(line->time, after);
  }
}

TEST_F(EventLogTest, UnopenablePathFailsAndCreatesNothing) {
  struct Case {
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"missing/noven.log", "open missing/noven.log: No such file or directory"},
      {"data", "open data: Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Status appended = AppendEventLog(c.path, "context_compress", {"k", "v"});
    ASSERT_FALSE(appended) << "opening should have failed";
    EXPECT_EQ(appended.error().message(), c.want);
  }
  EXPECT_FALSE(fs::exists("missing")) << "the directory must not be created";
  EXPECT_TRUE(fs::is_empty("data"));
}

TEST_F(EventLogTest, RemovedFileIsCreatedAgainByTheNextEvent) {
  ASSERT_TRUE(AppendEventLog(kLog, "first", {}));
  ASSERT_TRUE(fs::remove(kLog));
  ASSERT_TRUE(AppendEventLog(kLog, "second", {}));

  std::vector<std::string> lines = Lines(kLog);
  ASSERT_EQ(lines.size(), 1u);
  std::optional<Line> line = ParseLine(lines[0]);
  ASSERT_TRUE(line.has_value()) << lines[0];
  EXPECT_EQ(line->rest, "second");
}

TEST_F(EventLogTest, NewFileGetsReadWriteForOwnerLessTheUmask) {
  struct Case {
    mode_t umask;
    mode_t want;
  };
  const std::vector<Case> cases = {{022, 0644}, {077, 0600}, {0, 0644}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.umask);
    const std::string path = "data/mode-" + std::to_string(c.umask) + ".log";
    const mode_t previous = ::umask(c.umask);
    Status appended = AppendEventLog(path, "e", {});
    ::umask(previous);
    ASSERT_TRUE(appended) << appended.error().message();
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.want);
  }
}

TEST_F(EventLogTest, ConcurrentEventsLandAsWholeLines) {
  constexpr int kThreads = 16;
  constexpr int kEventsPerThread = 50;
  const std::string padding(2000, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEventsPerThread; ++i) {
        (void)AppendEventLog(kLog, "busy", {"thread", t, "seq", i, "pad", padding});
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::set<std::pair<int, int>> seen;
  const std::regex fields("busy thread=(\\d+) seq=(\\d+) pad=");
  const std::vector<std::string> lines = Lines(kLog);
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kEventsPerThread));
  for (const std::string& text : lines) {
    std::optional<Line> line = ParseLine(text);
    ASSERT_TRUE(line.has_value()) << "malformed or mixed line: " << text.substr(0, 120);
    std::smatch match;
    ASSERT_TRUE(
        std::regex_search(line->rest, match, fields, std::regex_constants::match_continuous))
        << "malformed fields: " << line->rest.substr(0, 120);
    EXPECT_EQ(match.suffix().str(), padding) << "line cut or mixed with another";
    seen.emplace(std::stoi(match[1].str()), std::stoi(match[2].str()));
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEventsPerThread))
      << "some events were lost or duplicated";
}

// A failed save for want of descriptors must still leave its line: the log
// keeps one descriptor in reserve for that moment.
TEST(EventLogReserveTest, ALineIsWrittenWhenNoDescriptorIsLeft) {
  TempDir dir;
  const std::string log = dir.Child("noven.log");
  ReserveEventLogDescriptor();

  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  std::vector<int> fillers;
  for (;;) {  // take every descriptor there is, up to a low limit
    if (fillers.empty()) {
      rlimit low = saved;
      low.rlim_cur = std::min<rlim_t>(saved.rlim_cur, 256);
      ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    }
    const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    fillers.push_back(fd);
  }
  const Status first = AppendEventLog(log, "save_message_failed", {"role", "user"});
  const Status second = AppendEventLog(log, "save_message_failed", {"role", "assistant"});
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);

  ASSERT_FALSE(fillers.empty());
  EXPECT_TRUE(first.has_value()) << first.error().message();
  EXPECT_TRUE(second.has_value()) << "the reserve was not taken back after the first line";
  const std::string written = ReadFile(log);
  EXPECT_NE(written.find("role=user"), std::string::npos) << written;
  EXPECT_NE(written.find("role=assistant"), std::string::npos) << written;
}

}  // namespace
}  // namespace noven
