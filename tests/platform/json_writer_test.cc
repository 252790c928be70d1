/*
 * Exercises JSON output: AppendString, which adds a quoted and escaped string to a buffer, and
 * Writer, which builds a document from chained calls. The string cases fix which characters are
 * escaped and how invalid UTF-8 is replaced. The writer cases show that Writer places commas and
 * colons itself, adds no spaces, and escapes keys like string values.
 */
#include "platform/json_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::json {
namespace {

std::string Quoted(std::string_view text) {
  std::string out;
  AppendString(out, text);
  return out;
}

TEST(JsonStringTest, EscapesExactlyTheCharactersThatNeedIt) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  const std::string long_plain(300, 'a');
  const std::vector<Case> cases = {
      {"empty", "", R"("")"},
      {"plain ASCII, slash kept", "a/b c~", R"("a/b c~")"},
      {"quote and backslash", R"(say "x\y")", R"("say \"x\\y\"")"},
      {"short control escapes", "\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {"other controls as lowercase \\u00xx", std::string("\x00\x01\x1b\x1f", 4),
       R"("\u0000\u0001\u001b\u001f")"},
      {"HTML-sensitive characters", "<a href=x>&</a>",
       R"("\u003ca href=x\u003e\u0026\u003c/a\u003e")"},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"DEL raw", "a\x7f", "\"a\x7f\""},
      {"Chinese, emoji and U+FFFD raw", "中文\U0001F600\uFFFD", "\"中文\U0001F600\uFFFD\""},
      {"neighbours of U+2028 raw", "\u2027\u202a", "\"\u2027\u202a\""},
      {"invalid byte",
       "a\xff"
       "b",
       R"("a\ufffdb")"},
      {"lone continuation byte", "\x80", R"("\ufffd")"},
      {"truncated sequence, one per byte", "\xe4\xb8", R"("\ufffd\ufffd")"},
      {"truncated sequence then valid text", "\xe4中", R"("\ufffd中")"},
      {"overlong form", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"largest code point raw", "\U0010FFFF", "\"\U0010FFFF\""},
      {"escape after a long plain run", long_plain + "<", "\"" + long_plain + "\\u003c\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Quoted(c.text), c.want);
  }
}

TEST(JsonStringTest, AppendsToWhatIsThere) {
  std::string out = "x=";
  AppendString(out, "y");
  EXPECT_EQ(out, R"(x="y")");
}

TEST(JsonWriterTest, ChatRequestBodyIsCompactAndEscaped) {
  Writer w;
  w.BeginObject().Key("model").String("m").Key("messages").BeginArray();
  w.BeginObject().Key("role").String("system").Key("content").String("S").EndObject();
  w.BeginObject().Key("role").String("user").Key("content").String("Why <b>?").EndObject();
  w.EndArray().EndObject();
  const std::string want = R"({"model":"m","messages":[{"role":"system","content":"S"},)"
                           R"({"role":"user","content":"Why \u003cb\u003e?"}]})";
  EXPECT_EQ(w.str(), want);
  // "Why <b>?" grows from 8 to 18 bytes, as < and > become six characters each.
  EXPECT_EQ(w.str().size(), 105u);
}

TEST(JsonWriterTest, PlacesCommasBetweenValuesOfEveryKind) {
  Writer w;
  w.BeginArray().Int(-5).Int(0).Bool(true).Bool(false).Null().String("s");
  w.BeginObject().EndObject().BeginArray().EndArray();
  // Comma state has to be kept for each open container: after the inner array closes, "b" still
  // needs a comma, while a value right after its key gets none.
  w.BeginObject().Key("a").BeginArray().Int(1).EndArray().Key("b").BeginObject().Key("c").Null();
  w.EndObject().EndObject().EndArray();
  EXPECT_EQ(w.Take(), R"([-5,0,true,false,null,"s",{},[],{"a":[1],"b":{"c":null}}])");
}

TEST(JsonWriterTest, KeysAreEscapedLikeStrings) {
  Writer w;
  // The largest signed 64-bit integer must keep its 19 digits, which a detour through double would
  // round.
  w.BeginObject().Key("a<\"b").Int(9223372036854775807).EndObject();
  EXPECT_EQ(w.str(), R"({"a\u003c\"b":9223372036854775807})");
}

}  // namespace
}  // namespace platform::json
