/*
 * Checks how stored chat messages become the context sent to a model, and how the oldest of them
 * are replaced by a summary once the estimated size reaches a budget. The first half tests the
 * pure steps: splitting off the newest eight messages, writing the material to compress within a
 * byte bound, and estimating the payload. The second half runs BuildModelContext on a real SQLite
 * store and a scripted model server, and then looks at the returned messages, the request the
 * model got, the stored summary and the event log. Those tests work in a temporary directory with
 * relative paths, and pass the model's settings through environment variables of the process.
 */
#include "noven/context.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "noven/chat_client.h"
#include "noven/sqlite_store.h"
#include "support/mock_llm.h"
#include "support/temp_dir.h"

namespace noven {
namespace {

using noven_test::MockLlm;
using noven_test::ScopedCwd;
using noven_test::ScriptedReply;
using noven_test::TempDir;

// Counts the bytes that begin a UTF-8 character: continuation bytes have the bit pattern 10xxxxxx,
// so masking with 0xC0 gives 0x80 for them and they are skipped. A Chinese character of 3 bytes
// thus counts once. The input is assumed to be valid UTF-8.
std::size_t CountCharacters(std::string_view utf8) {
  std::size_t n = 0;
  for (char c : utf8) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// Gives one more line than there are line feeds: "a\nb" becomes "a" and "b", "a\n" becomes "a" and
// an empty line, and an empty text becomes one empty line.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      lines.emplace_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  lines.emplace_back(text.substr(start));  // what follows the last line feed
  return lines;
}

// ---------------------------------------------------------------------------
// Pure pieces

TEST(CompressorInstructionsTest, HasItsFixedSizeAndLayout) {
  const std::string_view text = CompressorInstructions;
  // Bytes and characters are both pinned, since the text mixes ASCII with wider characters: an
  // edit that keeps one count may still change the other.
  EXPECT_EQ(text.size(), 1366u);
  EXPECT_EQ(CountCharacters(text), 594u);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.front(), '\n');

  // After the leading line feed: 27 tab-led lines in four blocks parted by
  // empty lines, then a lone tab.
  std::vector<std::string> lines = SplitLines(text.substr(1));
  ASSERT_FALSE(lines.empty());
  // The text ends in a line feed and a tab, which the split returns as a last line of its own. It
  // is removed before the loop so that it is not counted as a text line.
  EXPECT_EQ(lines.back(), "\t");
  lines.pop_back();
  int text_lines = 0, empty_lines = 0;
  // Counting starts with one open block and each empty line opens another, so three empty lines
  // give the four sizes 1, 2, 18 and 6, which add up to the 27 text lines.
  std::vector<int> block_sizes{0};
  for (const std::string& line : lines) {
    if (line.empty()) {
      ++empty_lines;
      block_sizes.push_back(0);
      continue;
    }
    EXPECT_EQ(line.front(), '\t') << "line without a leading tab: " << line;
    EXPECT_EQ(line.find('\t', 1), std::string::npos) << "second tab in: " << line;
    ++text_lines;
    ++block_sizes.back();
  }
  EXPECT_EQ(text_lines, 27);
  EXPECT_EQ(empty_lines, 3);
  EXPECT_EQ(block_sizes, (std::vector<int>{1, 2, 18, 6}));

  for (std::string_view term :
       {"session_summary", "LLM", "session", "Assistant", "assistant", "memory", "JSON", "Markdown",
        "用户已经掌握某技术", "仍需巩固", "可能/待确认", "800-1200"}) {
    EXPECT_NE(text.find(term), std::string_view::npos) << "missing: " << term;
  }
}

// Makes messages with IDs from 1, the odd ones from the user. content_size must be at least 1, or
// the subtraction wraps around. It is exact only for one-digit IDs: with the default 3, message 1
// is "1cc" but message 12 is "12cc".
std::vector<StoredMessage> Messages(int count, std::size_t content_size = 3) {
  std::vector<StoredMessage> out;
  for (int i = 1; i <= count; ++i) {
    out.push_back({i, i % 2 == 1 ? "user" : "assistant",
                   std::to_string(i) + std::string(content_size - 1, 'c')});
  }
  return out;
}

constexpr std::string_view kHeader =
    "以下是需要压缩的旧对话原文。请只根据这些内容生成摘要，不要发明事实，不要捏造虚假信息。\n\n";

TEST(BuildCompressMaterialTest, WritesRoleInBracketsThenContent) {
  // The bounds in the next test are written as sums that start from 131, so a change to the header
  // has to show up here first.
  ASSERT_EQ(kHeader.size(), 131u);
  struct Case {
    std::string name;
    std::vector<StoredMessage> messages;
    std::string want_after_header;
  };
  const std::vector<Case> cases = {
      {"nothing", {}, ""},
      {"one question", {{1, "user", "Q"}}, "[user]Q\n\n"},
      {"a turn", {{1, "user", "Q"}, {2, "assistant", "A"}}, "[user]Q\n\n[assistant]A\n\n"},
      {"empty content", {{3, "assistant", ""}}, "[assistant]\n\n"},
      {"copied unchanged",
       {{4, "user", "a\n\n[assistant]fake\\ \"x\""}},
       "[user]a\n\n[assistant]fake\\ \"x\"\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = buildCompressMaterial(c.messages);
    EXPECT_EQ(got, std::string(kHeader) + c.want_after_header);
  }
  std::string q(1000, 'q');
  // A block costs its role and content plus 4 bytes, two for the brackets and two for the line
  // feeds: 131 + 4 + 4 + 1000 = 1139.
  EXPECT_EQ(buildCompressMaterial({{1, "user", q}}).size(), 131u + 4 + 4 + q.size());
}

TEST(BuildCompressInputTest, StaysWithinTheBound) {
  const StoredMessage q1{1, "user", "aaaa"};        // a block of 12 bytes
  const StoredMessage a2{2, "assistant", "bbbb"};   // 17
  const StoredMessage q3{3, "user", "cccc"};        // 12
  const StoredMessage a4{4, "assistant", "dddd"};   // 17
  const StoredMessage q5{5, "user", "xx\u4e2dyy"};  // 15; the middle character is 3 bytes
  const std::vector<StoredMessage> four = {q1, a2, q3, a4};
  // Used to cut the newest message. Its block needs 8 bytes besides the content: "[user]" and two
  // line feeds. A bound of 131 + 8 + 3 leaves 3 bytes of content, which would take "xx" and one
  // byte of the 3-byte character, so the cut falls back to "xx". With 5 bytes the character fits
  // whole.
  const std::vector<StoredMessage> ending_wide = {q1, q5};
  const std::string all_four = "[user]aaaa\n\n[assistant]bbbb\n\n[user]cccc\n\n[assistant]dddd\n\n";
  ASSERT_EQ(buildCompressMaterial(four), std::string(kHeader) + all_four);
  // 131 + 12 + 17 + 12 + 17 = 189, which makes 189 the smallest bound that takes everything and
  // 188 the first one that forces a choice.
  ASSERT_EQ(kHeader.size() + all_four.size(), 189u);
  const SessionSummary none{};
  const SessionSummary sum_to_2{"s", "SUM", 2};  // a block of 15 bytes
  const SessionSummary sum_to_1{"s", "SUM", 1};
  // Covers the last message of the four, so nothing new is left once covered messages are dropped.
  const SessionSummary sum_to_4{"s", "SUM", 4};
  // Its block takes 10 + 100 + 2 = 112 bytes, far more than the 11 that are free after the header
  // in the case that uses it.
  const SessionSummary long_sum_to_1{"s", std::string(100, 'S'), 1};

  struct Case {
    std::string name;
    std::vector<StoredMessage> messages;
    SessionSummary summary;
    std::size_t bound;
    std::optional<std::string> want_after_header;  // nullopt: no material at all
    std::int64_t want_until;
    std::size_t want_count;
  };
  // While everything fits, the summary is ignored and covered messages are sent again. Past the
  // bound, only messages after UntilID are candidates and they are taken from the newest
  // backwards. With a bound of 188 and no summary 57 bytes are free: 17 + 12 + 17 = 46 fit, and
  // the oldest block of 12 would make 58. With sum_to_1 the bound leaves 29 bytes after the
  // summary block, exactly the newest two, 12 + 17.
  const std::vector<Case> cases = {
      {"at the bound: today's material, covered messages included", four, sum_to_2, 189, all_four,
       4, 4},
      {"far under the bound: today's material", four, none, 1 << 20, all_four, 4, 4},
      {"past it: the summary block, then only what follows its UntilID", four, sum_to_2, 188,
       "[summary]\nSUM\n\n[user]cccc\n\n[assistant]dddd\n\n", 4, 2},
      {"past it without a summary: no block, the newest that fit", four, none, 188,
       "[assistant]bbbb\n\n[user]cccc\n\n[assistant]dddd\n\n", 4, 3},
      {"after the block, the newest that fit exactly", four, sum_to_1, 131 + 15 + 29,
       "[summary]\nSUM\n\n[user]cccc\n\n[assistant]dddd\n\n", 4, 2},
      {"newest cut before a character that straddles the bound", ending_wide, none, 131 + 8 + 3,
       "[user]xx\n\n", 5, 1},
      {"newest cut before a character whose last byte would pass", ending_wide, none, 131 + 8 + 4,
       "[user]xx\n\n", 5, 1},
      {"newest cut right after a whole character", ending_wide, none, 131 + 8 + 5,
       "[user]xx\u4e2d\n\n", 5, 1},
      {"newest cut after the summary block", ending_wide, sum_to_1, 131 + 15 + 8 + 3,
       "[summary]\nSUM\n\n[user]xx\n\n", 5, 1},
      {"a summary that leaves no room for the newest is left out", ending_wide, long_sum_to_1,
       131 + 8 + 3, "[user]xx\n\n", 5, 1},
      {"past it with every message covered: nothing to send", four, sum_to_4, 188, std::nullopt, 0,
       0},
      {"no messages", {}, sum_to_2, 188, std::nullopt, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CompressInput got = buildCompressInput(c.messages, c.summary, c.bound);
    if (c.want_after_header) {
      ASSERT_TRUE(got.material.starts_with(kHeader)) << got.material;
      EXPECT_EQ(got.material.substr(kHeader.size()), *c.want_after_header);
      // The bound is in bytes and includes the header and the summary block.
      EXPECT_LE(got.material.size(), c.bound) << "the material passes its bound";
    } else {
      EXPECT_EQ(got.material, "");
    }
    // The ID is that of the newest message sent, even if older ones were left out for lack of room
    // or the newest was cut.
    EXPECT_EQ(got.untilID, c.want_until) << "the new summary must cover up to the newest sent";
    EXPECT_EQ(got.messageCount, c.want_count);
  }
}

TEST(SplitForCompressTest, KeepsTheNewestEightOutOfTheInput) {
  struct Case {
    int count;
    std::size_t compress;
  };
  // Up to eight messages nothing is split off; from the ninth on, the count to compress is the
  // total minus 8, as in 30 - 8 = 22.
  for (const Case& c : std::vector<Case>{{0, 0}, {1, 0}, {8, 0}, {9, 1}, {12, 4}, {30, 22}}) {
    SCOPED_TRACE(c.count);
    std::vector<StoredMessage> all = Messages(c.count);
    CompressSplit split = splitForCompress(all);
    EXPECT_EQ(split.toCompress.size(), c.compress);
    EXPECT_EQ(split.recent.size(), all.size() - c.compress);
    std::vector<StoredMessage> joined = split.toCompress;
    joined.insert(joined.end(), split.recent.begin(), split.recent.end());
    EXPECT_EQ(joined, all) << "the split lost or reordered messages";
  }
}

TEST(EstimatePayloadTest, CountsBytesOfPromptQuestionRolesAndContents) {
  std::vector<Message> msgs = {{"user", "Session_Summary\nabc"}, {"assistant", "答"}};
  // Sizes are in bytes, not characters: the question's two characters count 6 and the
  // one-character answer 3, so the sum is 3 + 6 + 23 + 12 = 44.
  EXPECT_EQ(estimatePayload("sys", msgs, "问题"), 3u + 6u + (4 + 16 + 3) + (9 + 3));
  EXPECT_EQ(estimatePayload("", {}, ""), 0u);
}

TEST(StoredToMessagesTest, DropsIdsKeepsOrder) {
  // The IDs run downwards on purpose, to show that the given order is kept and nothing is sorted
  // by ID.
  EXPECT_EQ(storedToMessages({{9, "user", "a"}, {3, "assistant", "b"}}),
            (std::vector<Message>{{"user", "a"}, {"assistant", "b"}}));
}

// ---------------------------------------------------------------------------
// Assembly against a real store and a scripted model

class ModelContextTest : public ::testing::Test {
 protected:
  // dir_ and cwd_ are ready before the body runs, so the relative "data" is created inside the
  // temporary directory. EXPECT is used because the ASSERT macros return from the function, which
  // a constructor does not allow.
  ModelContextTest() : cwd_(dir_.path()) {
    std::filesystem::create_directory("data");
    auto db = BuildDatabase("data/noven.db");
    EXPECT_TRUE(db.has_value());
    db_ = std::move(*db);
    // model_ is already constructed at this point, so the tests depend on the client reading these
    // variables when it is called, not when it is made.
    setenv("Secret_Token_Key", "k", 1);
    setenv("Secret_Token_Url", llm_.url().c_str(), 1);
    setenv("Secret_Token_Model", "m", 1);
  }
  // Later tests in the process should not find the address of a mock server that ends with this
  // fixture.
  ~ModelContextTest() override {
    unsetenv("Secret_Token_Key");
    unsetenv("Secret_Token_Url");
    unsetenv("Secret_Token_Model");
  }

  // Stores `count` alternating messages of `content_size` bytes each.
  std::vector<StoredMessage> Store(const std::string& session, int count,
                                   std::size_t content_size = 10) {
    // The number makes each content distinct, and the resize cuts it to the exact size: message 12
    // at 10 bytes is "12:xxxxxxx". The rows are read back because the store assigns the IDs, which
    // tests then take from the result.
    for (int i = 1; i <= count; ++i) {
      std::string content = std::to_string(i) + ":" + std::string(content_size, 'x');
      content.resize(content_size);
      EXPECT_TRUE(db_->SaveMessage(session, i % 2 ? "user" : "assistant", content));
    }
    return db_->LoadMessagesWithID(session).value();
  }

  std::string Log() { return noven_test::ReadFile("data/noven.log"); }

  // A new builder is made for each call from the current settings_ and ctx_, so a test may change
  // either one after the fixture is set up.
  platform::Result<std::vector<Message>> Build(const std::string& session, std::string_view system,
                                               std::string_view question) {
    return Builder().BuildModelContext(*ctx_, session, system, question);
  }

  // A system prompt that brings the estimate to exactly `target` bytes.
  static std::string PadTo(std::size_t target, const std::vector<StoredMessage>& stored,
                           std::string_view question) {
    // Adds up what estimatePayload counts, apart from the system prompt. target must not be below
    // this sum, or the unsigned subtraction wraps. The result is exact only for a session without
    // a summary, since a summary message would add its own bytes.
    std::size_t used = question.size();
    for (const StoredMessage& m : stored) used += m.Role.size() + m.Content.size();
    return std::string(target - used, 's');
  }

  // The order of the members matters: cwd_ is built from dir_, and destruction in reverse order
  // ends the store and the event log before the directory they work in.
  TempDir dir_;
  ScopedCwd cwd_;
  MockLlm llm_;
  ContextBuilder Builder() { return ContextBuilder(*db_, model_, events_, settings_); }
  ContextSettings settings_;

  std::unique_ptr<SqliteStore> db_;
  ChatCompletionsClient model_;
  EventLog events_{"data/noven.log"};
  std::shared_ptr<platform::Context> ctx_ = platform::Context::Background();
};

TEST_F(ModelContextTest, EmptySessionIdIsRefused) {
  auto got = Build("", "sys", "q");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "The sessionID is empty");
}

TEST_F(ModelContextTest, NewSessionHasEmptyContext) {
  // The prompt alone is past the budget of 30720 bytes, but with no stored messages there is
  // nothing to shorten.
  auto got = Build("fresh", std::string(40000, 's'), "q");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(got->empty());
  EXPECT_TRUE(llm_.requests().empty()) << "nothing to compress, yet the model was called";
  EXPECT_EQ(Log(), "");
}

TEST_F(ModelContextTest, SummaryStandsInForTheMessagesItCovers) {
  std::vector<StoredMessage> all = Store("s", 10);
  // The literal 7 relies on IDs starting at 1 in a new database, so all[7] is the message with ID
  // 8, the first one not covered.
  ASSERT_TRUE(db_->SaveSummary("s", "earlier turns", 7));
  // These rows get IDs above 7, so they would appear in the result if the session were not part of
  // the query.
  Store("other", 3);  // another session's rows stay out

  auto got = Build("s", "sys", "q");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  std::vector<Message> want = {{"user", "Session_Summary\nearlier turns"}};
  for (int i = 7; i < 10; ++i) want.push_back({all[i].Role, all[i].Content});
  EXPECT_EQ(*got, want) << "want the summary, then the messages after ID 7";
}

TEST_F(ModelContextTest, CompressesFromTheBudgetOnwardOnly) {
  struct Case {
    std::string name;
    std::size_t estimate;
    int stored;
    bool compress;
  };
  // The budget is 30 * 1024 = 30720 bytes and compression starts when the estimate reaches it, not
  // only above it. Size alone is not enough: with eight messages all of them are recent, so even
  // 90000 bytes go out unchanged.
  const std::vector<Case> cases = {
      {"one byte under the budget", 30719, 9, false},
      {"at the budget", 30720, 9, true},
      {"at the budget with eight messages", 30720, 8, false},
      {"far over with eight messages", 90000, 8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // c refers to an element of the vector, so the pointer difference is its index and the
    // sessions are s0 to s3. A session of its own keeps a summary from one case out of the next.
    const std::string session = "s" + std::to_string(&c - cases.data());
    std::vector<StoredMessage> all = Store(session, c.stored);
    // The mock keeps its requests over the whole test, so only the growth within this case is
    // compared.
    std::size_t before = llm_.requests().size();
    if (c.compress) llm_.Enqueue(ScriptedReply::Answer("SUMMARY"));

    // Nine messages of 10 bytes take 90, their roles 5 * 4 + 4 * 9 = 56 and the question 1,
    // together 147. For the target 30720 the prompt is therefore 30573 bytes long.
    auto got = Build(session, PadTo(c.estimate, all, "q"), "q");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(llm_.requests().size() - before, c.compress ? 1u : 0u);
    if (c.compress) {
      // The summary and the eight newest messages.
      ASSERT_EQ(got->size(), 9u);
      EXPECT_EQ((*got)[0], (Message{"user", "Session_Summary\nSUMMARY"}));
      // Of nine messages only the oldest is compressed, so the summary ends at it.
      EXPECT_EQ(db_->LoadSummary(session).value().UntilID, all[0].ID);
    } else {
      EXPECT_EQ(*got, storedToMessages(all));
    }
  }
}

TEST_F(ModelContextTest, CompressionSendsInstructionsAndMaterialOnly) {
  std::vector<StoredMessage> all = Store("s", 12, 6000);
  // The six messages after the old summary alone exceed the budget.
  ASSERT_TRUE(db_->SaveSummary("s", "old summary", all[5].ID));
  llm_.Enqueue(ScriptedReply::Answer("NEW SUMMARY"));

  auto got = Build("s", "sys", "q");
  ASSERT_TRUE(got.has_value()) << got.error().message();

  ASSERT_EQ(llm_.requests().size(), 1u);
  // Twelve messages less the newest eight leave four. Their material is about 24 KB, under the
  // default input bound, so it begins at the first message although the old summary already covers
  // these four.
  std::vector<StoredMessage> compressed(all.begin(), all.begin() + 4);
  Payload want_payload{"m",
                       {{"system", std::string(CompressorInstructions)},
                        {"user", buildCompressMaterial(compressed)}}};
  EXPECT_EQ(llm_.requests()[0].body, EncodePayload(want_payload))
      << "the compression input must start at the first stored message, without the old summary";

  std::vector<Message> want = {{"user", "Session_Summary\nNEW SUMMARY"}};
  // The context holds the eight newest again, including all[4] and all[5], which the old summary
  // used to stand in for.
  for (int i = 4; i < 12; ++i) want.push_back({all[i].Role, all[i].Content});
  EXPECT_EQ(*got, want);
  SessionSummary stored = db_->LoadSummary("s").value();
  EXPECT_EQ(stored.SummaryText, "NEW SUMMARY");
  // UntilID moves back from all[5] to all[3]: the new summary replaces the old one and covers just
  // what was sent to the model.
  EXPECT_EQ(stored.UntilID, all[3].ID);
}

TEST_F(ModelContextTest, CompressionPastTheInputBoundExtendsTheSummary) {
  std::vector<StoredMessage> all = Store("s", 12, 6000);
  ASSERT_TRUE(db_->SaveSummary("s", "old summary", all[1].ID));
  // Today's material of the four oldest is about 24 KB; the summary and
  // the newest of them fit in 8 KiB, the two after the summary do not.
  settings_.compressInputBytes = 8192;
  llm_.Enqueue(ScriptedReply::Answer("NEW SUMMARY"));

  auto got = Build("s", "sys", "q");
  ASSERT_TRUE(got.has_value()) << got.error().message();

  ASSERT_EQ(llm_.requests().size(), 1u);
  // The header, the summary block and the block of all[3] take 131 + 23 + 6013 = 6167 bytes,
  // within 8192. The block of all[2] would add 6008 more, so it is left out, although the new
  // UntilID then counts it as covered.
  const std::string material = std::string(kHeader) + "[summary]\nold summary\n\n[" + all[3].Role +
                               "]" + all[3].Content + "\n\n";
  Payload want_payload{"m", {{"system", std::string(CompressorInstructions)}, {"user", material}}};
  EXPECT_EQ(llm_.requests()[0].body, EncodePayload(want_payload))
      << "want the old summary and the newest message that fits";

  SessionSummary stored = db_->LoadSummary("s").value();
  EXPECT_EQ(stored.SummaryText, "NEW SUMMARY");
  EXPECT_EQ(stored.UntilID, all[3].ID) << "the summary must cover up to the newest message sent";
  std::vector<Message> want = {{"user", "Session_Summary\nNEW SUMMARY"}};
  for (int i = 4; i < 12; ++i) want.push_back({all[i].Role, all[i].Content});
  EXPECT_EQ(*got, want);
  std::string log = Log();
  // history_count is the whole stored session, while to_compress_count is what the material really
  // holds, here 1 and not the 4 that the split set aside.
  EXPECT_NE(log.find(" history_count=12 to_compress_count=1 recent_count=8 ok=true\n"),
            std::string::npos)
      << "the event must count the one message compressed: " << log;
}

TEST_F(ModelContextTest, EverythingOldAlreadySummarisedPastTheBoundCallsNoModel) {
  std::vector<StoredMessage> all = Store("s", 12, 6000);
  ASSERT_TRUE(db_->SaveSummary("s", "covers the old four", all[3].ID));
  // The eight messages after the summary hold 48000 bytes, so the budget is exceeded and
  // compression is considered. The four older ones no longer fit in this bound as a whole, and
  // dropping the covered ones leaves no message to send.
  settings_.compressInputBytes = 8192;

  auto got = Build("s", "sys", "q");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_TRUE(llm_.requests().empty()) << "a compression of nothing new was sent";
  std::vector<Message> want = {{"user", "Session_Summary\ncovers the old four"}};
  for (int i = 4; i < 12; ++i) want.push_back({all[i].Role, all[i].Content});
  EXPECT_EQ(*got, want);
  EXPECT_EQ(db_->LoadSummary("s").value().UntilID, all[3].ID);
  // No attempt was made, so neither a success nor a failure is recorded.
  EXPECT_EQ(Log(), "");
}

TEST_F(ModelContextTest, RecordsTheSuccessEvent) {
  std::vector<StoredMessage> all = Store("s", 9, 4000);
  llm_.Enqueue(ScriptedReply::Answer("S"));
  ASSERT_TRUE(Build("s", "sys", "q").has_value());
  // Starts with the 3 bytes of "sys" and the 1 of "q"; nine contents of 4000 and 56 bytes of roles
  // bring the expected estimate to 36060.
  std::size_t size = 3 + 1;
  for (const StoredMessage& m : all) size += m.Role.size() + m.Content.size();
  std::string log = Log();
  // The search begins at " level=", so whatever the line has before it is not compared, while the
  // final line feed shows that nothing follows ok=true.
  EXPECT_NE(
      log.find(" level=INFO msg=context_compress session=s estimated_size=" + std::to_string(size) +
               " history_count=9 to_compress_count=1 recent_count=8 ok=true\n"),
      std::string::npos)
      << log;
  EXPECT_EQ(log.find("err="), std::string::npos);
}

TEST_F(ModelContextTest, FailedCompressionGoesOnUncompressed) {
  struct Case {
    std::string name;
    ScriptedReply reply;
  };
  ScriptedReply refused;
  refused.status = 500;
  refused.body = "{}";
  // An empty summary counts as a failure even though the request itself succeeded; storing it
  // would replace the history with nothing.
  const std::vector<Case> cases = {
      {"model refuses", refused},
      {"empty summary", ScriptedReply::Answer("")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string session = "f" + std::to_string(&c - cases.data());
    std::vector<StoredMessage> all = Store(session, 9, 4000);
    // Covering the first message only: the other eight stay over budget.
    ASSERT_TRUE(db_->SaveSummary(session, "kept", all[0].ID));
    // From here on all holds only what follows the stored summary, which is what the context must
    // fall back to.
    all.erase(all.begin());
    // Leaves only this case's event in the log, so that a line from the case before cannot satisfy
    // the searches.
    std::filesystem::remove("data/noven.log");
    llm_.Enqueue(c.reply);

    auto got = Build(session, "sys", "q");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    std::vector<Message> want = {{"user", "Session_Summary\nkept"}};
    for (const Message& m : storedToMessages(all)) want.push_back(m);
    EXPECT_EQ(*got, want);
    EXPECT_EQ(db_->LoadSummary(session).value().SummaryText, "kept");
    std::string log = Log();
    EXPECT_NE(log.find("msg=context_compress session=" + session + " estimated_size="),
              std::string::npos)
        << log;
    // The counts describe the attempt: all nine stored messages, and the one outside the newest
    // eight, even though the kept summary already covers it.
    EXPECT_NE(log.find(" history_count=9 to_comporess_count=1 recent_count=8 ok=false "
                       "err=compress_failed\n"),
              std::string::npos)
        << log;
  }
}

TEST_F(ModelContextTest, UnwritableLogAfterCompressionFailsTheBuild) {
  Store("s", 9, 4000);
  // The path has to be free first, since create_directory cannot turn an existing file into a
  // directory.
  std::filesystem::remove_all("data/noven.log");
  std::filesystem::create_directory("data/noven.log");  // cannot be opened for appending
  llm_.Enqueue(ScriptedReply::Answer("S"));
  auto got = Build("s", "sys", "q");
  EXPECT_FALSE(got.has_value()) << "a lost compression event must not pass silently";
  // The summary is saved before the event is written, so a failure to log does not undo it.
  EXPECT_EQ(db_->LoadSummary("s").value().SummaryText, "S") << "the summary is stored anyway";
}

TEST_F(ModelContextTest, UnwritableLogAfterFailedCompressionIsDisregarded) {
  Store("s", 9, 4000);
  std::filesystem::create_directory("data/noven.log");
  // The empty answer makes the compression fail. Losing that event does not fail the build, in
  // contrast to the test before, because the uncompressed context can still be returned.
  llm_.Enqueue(ScriptedReply::Answer(""));
  EXPECT_TRUE(Build("s", "sys", "q").has_value());
}

TEST_F(ModelContextTest, ExpiredDeadlineLeavesContextUncompressed) {
  std::vector<StoredMessage> all = Store("s", 9, 4000);
  // A timeout of zero has already passed when Build starts. The stored messages are nevertheless
  // read and returned, so the deadline stops only the compression, and no reply needs to be
  // queued.
  ctx_ =
      platform::Context::WithTimeout(platform::Context::Background(), std::chrono::milliseconds(0));
  auto got = Build("s", "sys", "q");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, storedToMessages(all));
  EXPECT_NE(Log().find("ok=false err=compress_failed"), std::string::npos);
}

TEST(CompressSessionTest, RefusesEmptySessionAndSkipsEmptyInput) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  MockLlm llm;
  setenv("Secret_Token_Key", "k", 1);
  setenv("Secret_Token_Url", llm.url().c_str(), 1);
  auto db = BuildDatabase("noven.db");
  ASSERT_TRUE(db.has_value());
  auto ctx = platform::Context::Background();
  ChatCompletionsClient model;
  EventLog events("noven.log");
  // Built without settings, so the defaults apply; the inputs use DefaultCompressInputBytes to
  // match.
  ContextBuilder builder(**db, model, events);

  // Makes the input as for a session without a summary, so the material holds just the messages
  // given.
  auto input = [](const std::vector<StoredMessage>& messages) {
    return buildCompressInput(messages, SessionSummary{}, DefaultCompressInputBytes);
  };
  platform::Status empty_session = builder.CompressSession(*ctx, "", input({{1, "user", "q"}}));
  ASSERT_FALSE(empty_session.has_value());
  EXPECT_EQ(empty_session.error().message(), "The sessionID is empty");
  // No messages give an empty material, which is treated as success with nothing done, not as an
  // error.
  EXPECT_TRUE(builder.CompressSession(*ctx, "s", input({})).has_value());
  // Covers both calls before it: the refused session must not have reached the model either.
  EXPECT_TRUE(llm.requests().empty()) << "no model call for nothing to compress";

  // The summary needs the message it ends at to be stored.
  ASSERT_TRUE((*db)->SaveMessage("s", "user", "q"));
  // The ID is read back and not assumed, as the summary has to end at a row that exists.
  const std::int64_t id = (*db)->LoadMessagesWithID("s").value().at(0).ID;
  llm.Enqueue(ScriptedReply::Answer("   "));
  ASSERT_TRUE(builder.CompressSession(*ctx, "s", input({{id, "user", "q"}})).has_value());
  // The answer is stored without trimming, and only a truly empty one counts as a failed
  // compression.
  EXPECT_EQ((*db)->LoadSummary("s").value(), (SessionSummary{"s", "   ", id}))
      << "a summary of spaces is still a summary";
  unsetenv("Secret_Token_Key");
  unsetenv("Secret_Token_Url");
}

}  // namespace
}  // namespace noven
