/*
 * Exercises the key=value log line format: how attributes are paired and quoted, how the time
 * stamp is written, and how the parts join into a line. Expected attribute lines also go through
 * the strict reader from the test support code, which holds writer and reader to one format, and
 * further tests make sure that this reader refuses malformed lines. The time stamp tests change
 * the TZ variable of the whole process, so their fixture puts it back after each test.
 */
#include "platform/kv_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "support/logfmt_reader.h"

namespace platform::kv {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;

std::string Fields(const std::vector<Value>& attrs) {
  std::string out;
  AppendAttrs(out, attrs);
  return out;
}

TEST(KvAttrsTest, PairsBadKeysQuotingAndEscapes) {
  struct Case {
    const char* name;
    std::vector<Value> attrs;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no attributes", {}, ""},
      {"trailing text has no value", {"a", "b", "c"}, "a=b !BADKEY=c"},
      {"non-text key consumes only itself", {5, "x"}, "!BADKEY=5 !BADKEY=x"},
      {"bool in key position", {true, "k", "v"}, "!BADKEY=true k=v"},
      {"empty text", {"k", ""}, R"(k="")"},
      {"line feed", {"k", "one\ntwo"}, R"(k="one\ntwo")"},
      {"equals sign", {"k", "a=b"}, R"(k="a=b")"},
      {"double quote", {"k", "say \"hi\""}, R"(k="say \"hi\"")"},
      {"space", {"k", "a b"}, R"(k="a b")"},
      {"tab", {"k", "a\tb"}, R"(k="a\tb")"},
      {"backslash alone stays bare", {"k", R"(C:\dir)"}, R"(k=C:\dir)"},
      {"backslash inside quotes is doubled", {"k", R"(a\ b)"}, R"(k="a\\ b")"},
      {"DEL alone stays bare",
       {"k",
        "a\x7f"
        "b"},
       "k=a\x7f"
       "b"},
      {"other controls and DEL when quoted",
       {"k", "\a\b\f\r\v\x01\x7f"},
       R"(k="\a\b\f\r\v\x01\x7f")"},
      {"Chinese stays bare", {"k", "你好世界"}, "k=你好世界"},
      {"ideographic space", {"k", "你好\u3000世界"}, R"(k="你好\u3000世界")"},
      {"no-break space", {"k", "a\u00a0b"}, R"(k="a\u00a0b")"},
      {"line separator", {"k", "a\u2028b"}, R"(k="a\u2028b")"},
      {"next line control", {"k", "a\u0085b"}, R"(k="a\u0085b")"},
      {"format character", {"k", "a\u200bb"}, R"(k="a\u200bb")"},
      {"non-printable above the BMP", {"k", "a\U000E0001"}, R"(k="a\U000e0001")"},
      {"printable above the BMP stays raw", {"k", "x\U0001F600"}, "k=x\U0001F600"},
      {"replacement character is quoted but raw", {"k", "a\uFFFD"}, "k=\"a\uFFFD\""},
      {"invalid byte",
       {"k",
        "a\xff"
        "b"},
       R"(k="a\xffb")"},
      {"truncated sequence, byte by byte", {"k", "\xe4\xb8"}, R"(k="\xe4\xb8")"},
      {"overlong slash", {"k", "\xc0\xaf"}, R"(k="\xc0\xaf")"},
      {"encoded surrogate", {"k", "\xed\xa0\x80"}, R"(k="\xed\xa0\x80")"},
      {"negative integer", {"n", -7}, "n=-7"},
      {"size", {"n", std::size_t{30719}}, "n=30719"},
      {"booleans", {"t", true, "f", false}, "t=true f=false"},
      {"key that needs quoting", {"my key", "v"}, R"("my key"=v)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Fields(c.attrs), c.want);
    // An empty list gives an empty text with no field to read back. For the others the expected
    // text itself is read, so a wrong entry in the table can show up too.
    if (c.attrs.empty()) continue;
    // What the tests' strict reader (which reads every service log line of
    // the end-to-end tests) must take.
    const auto back = noven_test::ReadLogLine(c.want);
    EXPECT_TRUE(back.has_value()) << "does not read back: " << back.error();
  }
}

TEST(KvReadBackTest, StrictReaderRefusesLinesAShipperWouldSplitWrongly) {
  // The last line is refused for its case alone: the writer gives hex digits in lower case, as in
  // \xff.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a bare value with a space", "k=a b"},
      {"an unclosed quote", R"(k="open)"},
      {"text after a closing quote", R"(k="a"b)"},
      {"an empty bare value", "k= j=v"},
      {"an unknown escape", R"(k="\q")"},
      {"two spaces between fields", "k=a  j=b"},
      {"a trailing space", "k=a "},
      {"a raw tab in quotes", "k=\"a\tb\""},
      {"invalid UTF-8 left bare", "k=a\xff"},
      {"upper-case hex in an escape", R"(k="\xFF")"},
  };
  for (const auto& [name, line] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(noven_test::ReadLogLine(line).has_value()) << "took " << line;
  }
}

TEST(KvReadBackTest, RequestLinesMustHoldTheirFieldsInOrder) {
  const std::string good =
      "time=2026-01-02T03:04:05.000Z level=INFO msg=request method=GET path=/ status=200 "
      "bytes=2 duration_ms=1.000 session=\"\" model=none model_ms=0.000\n";
  // The checker returns its complaints, so an empty result means that the text passed.
  EXPECT_TRUE(noven_test::CheckServiceLogLines(good).empty());
  const std::string missing =
      "time=2026-01-02T03:04:05.000Z level=INFO msg=request method=GET path=/ status=200 "
      "duration_ms=1.000 session=x model=none model_ms=0.000\n";
  EXPECT_EQ(noven_test::CheckServiceLogLines(missing).size(), 1u) << "a line without bytes passed";
  EXPECT_TRUE(noven_test::CheckServiceLogLines("noven: plain start-up text\n").empty())
      << "only lines that start with time= are log lines";
}

TEST(KvAttrsTest, FieldAfterExistingTextIsSpaceSeparated) {
  std::string out = "msg=x";
  AppendField(out, "role", "user");
  EXPECT_EQ(out, "msg=x role=user");
}

// Switches the process time zone for one test and restores it afterwards.
class KvTimeZoneTest : public ::testing::Test {
 protected:
  // This runs even when an assertion ends the test early. A variable that was not set before is
  // removed, because an empty TZ is a different setting. tzset makes the C library read the
  // variable again.
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  void UseZone(const char* zone) {
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  // Copied while the fixture is built, before the test body can call UseZone, because a later
  // setenv may invalidate the pointer from getenv. nullopt marks a variable that was not set.
  std::optional<std::string> saved_ =
      std::getenv("TZ") ? std::optional<std::string>(std::getenv("TZ")) : std::nullopt;
};

TEST_F(KvTimeZoneTest, TimestampTruncatesMillisecondsAndNamesTheOffset) {
  using std::chrono::year;
  const auto march = sys_days{year{2025} / 3 / 4} + 1h + 5min + 7s;
  const auto july = sys_days{year{2025} / 7 / 1} + 12h;
  struct Case {
    const char* zone;
    std::chrono::system_clock::time_point t;
    const char* want;
  };
  // Milliseconds are cut, not rounded: 120900us gives .120 and 999999us gives .999. One
  // millisecond before the epoch must land in the second before it, so the split has to go towards
  // the past. For St. John's, 01:05:07 less 3h30 falls on the previous day, and in July the offset
  // is 2h30, so it has to be looked up for the moment being printed.
  const std::vector<Case> cases = {
      {"UTC", march + 120900us, "2025-03-04T01:05:07.120Z"},
      {"UTC", march + 999999us, "2025-03-04T01:05:07.999Z"},
      {"UTC", march, "2025-03-04T01:05:07.000Z"},
      {"UTC", sys_days{year{1970} / 1 / 1} - 1ms, "1969-12-31T23:59:59.999Z"},
      {"Asia/Shanghai", march + 120900us, "2025-03-04T09:05:07.120+08:00"},
      {"America/St_Johns", march, "2025-03-03T21:35:07.000-03:30"},
      {"America/St_Johns", july, "2025-07-01T09:30:00.000-02:30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.zone);
    UseZone(c.zone);
    EXPECT_EQ(FormatLocalTimestamp(c.t), c.want);
  }
}

TEST_F(KvTimeZoneTest, EventLineOfAFailedSave) {
  UseZone("Asia/Shanghai");
  const auto t = sys_days{std::chrono::year{2025} / 3 / 4} + 1h + 5min + 7s + 120900us;
  std::string line = "time=" + FormatLocalTimestamp(t);
  AppendField(line, "level", "INFO");
  AppendField(line, "msg", "save_message_failed");
  // The error text holds spaces and gets quotes, while assistant stays bare.
  const std::vector<Value> attrs = {"role", "assistant", "err",
                                    "The Sessionid or Content is empty"};
  AppendAttrs(line, attrs);
  EXPECT_EQ(line,
            "time=2025-03-04T09:05:07.120+08:00 level=INFO msg=save_message_failed "
            "role=assistant err=\"The Sessionid or Content is empty\"");
}

}  // namespace
}  // namespace platform::kv
