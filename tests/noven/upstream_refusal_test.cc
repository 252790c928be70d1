/*
 * Checks how a refusal body is reduced to one short line: the message is picked out of several
 * JSON shapes, line breaks and tabs become spaces, long text is cut, and pieces of the key are
 * masked. The masking is also tested by itself, with expected strings that fix the shortest run it
 * touches.
 */
#include "noven/upstream_refusal.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace noven {
namespace {

constexpr char kKey[] = "sk-proj-Abc123Def456Ghi789";

TEST(RefusalReasonTest, FindsTheProvidersMessageWhereverItPutsIt) {
  struct Case {
    const char* name;
    std::string body;
    std::string want;
  };
  // Control characters are replaced one for one, with no trimming: the carriage return and newline
  // after Bad Gateway leave two spaces. A JSON body with no message in a known place is returned
  // as it came.
  const std::vector<Case> cases = {
      {"OpenAI-style error object",
       R"({"error":{"message":"Invalid 'messages': roles must alternate","type":"invalid_request_error"}})",
       "Invalid 'messages': roles must alternate"},
      {"llama.cpp's error with a code",
       R"({"error":{"code":500,"message":"Conversation roles must alternate","type":"server_error"}})",
       "Conversation roles must alternate"},
      {"vLLM's top-level message",
       R"({"object":"error","message":"roles must alternate user/assistant","code":400})",
       "roles must alternate user/assistant"},
      {"a bare error string", R"({"error":"model not found"})", "model not found"},
      {"FastAPI's detail", R"({"detail":"Not authenticated"})", "Not authenticated"},
      {"not JSON at all", "Bad Gateway\r\n", "Bad Gateway  "},
      {"JSON without a message keeps the body", R"({"code":7})", R"({"code":7})"},
      {"an empty body", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RefusalReason(c.body, kKey), c.want);
  }
}

TEST(RefusalReasonTest, IsOneShortLineWithoutTheKey) {
  const std::string echoed =
      R"({"error":{"message":"Incorrect API key provided: sk-proj-Abc123****i789. You can find your key at https://example.test."}})";
  // The echoed text shares its first 14 characters, up to Abc123, with the key, and that run is
  // masked. The stars break the match, and the i789 after them is a run of 4, so it stays.
  const std::string reason = RefusalReason(echoed, kKey);
  EXPECT_EQ(reason.find("Abc123"), std::string::npos) << reason;
  EXPECT_NE(reason.find("Incorrect API key provided: "), std::string::npos) << reason;
  EXPECT_NE(reason.find("i789."), std::string::npos) << "a run under 6 characters was masked";

  const std::string multiline = RefusalReason("line one\nline two\ttab", kKey);
  EXPECT_EQ(multiline, "line one line two tab");

  // 199 ASCII bytes and then a three-byte character: cutting at 200 would
  // split it, so the reason ends before it.
  const std::string long_body = std::string(199, 'x') + "\xe2\x82\xac" + std::string(50, 'y');
  EXPECT_EQ(RefusalReason(long_body, kKey), std::string(199, 'x'));
}

TEST(MaskSecretRunsTest, MasksEveryRunTheSecretHolds) {
  struct Case {
    std::string text;
    std::string secret;
    std::string want;
  };
  // A run counts from 6 characters up, wherever in the secret it lies: abcdefgh sits in the middle
  // of its secret and turns into 8 stars, so the text keeps its length. abcde, at 5, stays, and a
  // secret of 3 characters can never reach the limit.
  const std::vector<Case> cases = {
      {"key abcdefgh here", "xxabcdefghxx", "key ******** here"},
      {"abcde only five", "abcdefgh", "abcde only five"},
      {"twice: abcdef and abcdef", "abcdef", "twice: ****** and ******"},
      {"short secret abc", "abc", "short secret abc"},
      {"no overlap at all", "zzzzzzzz", "no overlap at all"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(MaskSecretRuns(c.text, c.secret), c.want);
  }
}

}  // namespace
}  // namespace noven
