/*
 * Feeds literal reply bodies through decoding and then through AnswerOf, and checks which ones
 * count as an answer and what text, usage or error comes out. A body can fail at two stages, in
 * DecodeApiResponse or in AnswerOf, and the helper AnswerOfBody merges both into one result, so a
 * table of cases needs no knowledge of the stage. The last test goes below that helper and drives
 * an ApiResponseBinding directly, because it needs to choose the byte bound.
 */
#include "noven/chat_reply.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace noven {
namespace {

using ::testing::StartsWith;

// Decodes a whole reply and reads its answer, as the client does.
platform::Result<ModelAnswer> AnswerOfBody(const std::string& body) {
  ApiResponse response;
  // A decoding error is handed on unchanged, so a case can expect its text, as the one with an
  // object for content does.
  if (platform::Status decoded = DecodeApiResponse(body, response); !decoded) {
    return std::unexpected(decoded.error());
  }
  return AnswerOf(response);
}

TEST(AnswerOfTest, WhatAReplySaysDecidesWhetherItIsAnAnswer) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> want_text;  // nullopt: the reply is no answer
    // Left empty for an answer, where it is not read.
    std::string want_error;                // how the failure begins
  };
  const std::vector<Case> cases = {
      {"plain content", R"({"choices":[{"message":{"content":"Hi"},"finish_reason":"stop"}]})",
       "Hi", ""},
      {"cut at the token limit is still an answer",
       R"({"choices":[{"message":{"content":"Hal"},"finish_reason":"length"}]})", "Hal", ""},
      {"content parts: text joined, thinking dropped",
       R"({"choices":[{"message":{"content":[{"type":"thinking","thinking":[{"type":"text","text":"hmm"}]},{"type":"text","text":"One "},{"text":"two","type":"text"}]},"finish_reason":"stop"}]})",
       "One two", ""},
      {"bare strings in a part list count as text",
       R"({"choices":[{"message":{"content":["a","b"]}}]})", "ab", ""},
      {"image parts are dropped",
       R"({"choices":[{"message":{"content":[{"type":"image_url","image_url":{"url":"x"}},{"type":"text","text":"see"}]}}]})",
       "see", ""},
      {"a part list without text is no answer",
       R"({"choices":[{"message":{"content":[{"type":"thinking","thinking":"hmm"}]},"finish_reason":"stop"}]})",
       std::nullopt, "The answer has no text,finish_reason: stop"},
      {"an error beside the choices",
       R"({"error":{"message":"upstream overloaded","code":502},"choices":[{"message":{"content":"par"},"finish_reason":"error"}]})",
       std::nullopt, "The answer carried an error,detail: upstream overloaded"},
      {"an error as a string",
       R"({"choices":[{"message":{"content":"x"}}],"error":"gateway lost the model"})",
       std::nullopt, "The answer carried an error,detail: gateway lost the model"},
      {"a null error is no error",
       R"({"error":null,"choices":[{"message":{"content":"fine"}}]})", "fine", ""},
      {"an error without choices keeps the old text", R"({"error":{"message":"bad key"}})",
       std::nullopt, "empty choices returned form API"},
      {"filtered", R"({"choices":[{"message":{"content":"Sure, here"},"finish_reason":"content_filter"}]})",
       std::nullopt, "The answer was not finished,finish_reason: content_filter"},
      {"out of resources",
       R"({"choices":[{"message":{"content":""},"finish_reason":"insufficient_system_resource"}]})",
       std::nullopt, "The answer was not finished,finish_reason: insufficient_system_resource"},
      {"finish reason error", R"({"choices":[{"message":{"content":"a"},"finish_reason":"error"}]})",
       std::nullopt, "The answer was not finished,finish_reason: error"},
      {"content of another kind still fails the decoding",
       R"({"choices":[{"message":{"content":{"text":"x"}}}]})", std::nullopt,
       "json: cannot decode object into content"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Result<ModelAnswer> answer = AnswerOfBody(c.body);
    // An engaged want_text selects the success branch, so expecting an empty text would still mean
    // expecting an answer.
    if (c.want_text) {
      ASSERT_TRUE(answer) << answer.error().message();
      EXPECT_EQ(answer->text, *c.want_text);
    } else {
      // The streamed text is evaluated only when the assertion fails, which is when answer does
      // hold a value to read.
      ASSERT_FALSE(answer) << "answered \"" << answer->text << "\"";
      // Only the beginning is compared, so a message may carry further detail after the expected
      // part without failing the case.
      EXPECT_THAT(answer.error().message(), StartsWith(c.want_error));
    }
  }
}

TEST(AnswerOfTest, KeepsTheUsageWhenTheEndpointSendsIt) {
  platform::Result<ModelAnswer> answer = AnswerOfBody(
      R"({"choices":[{"message":{"content":"x"}}],"usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15,"prompt_tokens_details":{"cached_tokens":0}}})");
  ASSERT_TRUE(answer) << answer.error().message();
  ASSERT_TRUE(answer->usage.has_value());
  // The three numbers are prompt, completion and total tokens, in that order. The nested
  // prompt_tokens_details must not disturb the decoding.
  EXPECT_EQ(*answer->usage, (Usage{12, 3, 15}));

  answer = AnswerOfBody(R"({"choices":[{"message":{"content":"x"}}]})");
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->usage.has_value()) << "a usage appeared from nowhere";

  // What a call cost never decides whether it answered.
  for (const char* odd : {R"("usage":"n/a")", R"("usage":[1,2])",
                          R"("usage":{"prompt_tokens":-1,"total_tokens":1.5})"}) {
    SCOPED_TRACE(odd);
    // The body stays open after its comma; the odd member and the closing brace complete it, for
    // example to {"choices":[...],"usage":"n/a"}.
    std::string body = R"({"choices":[{"message":{"content":"x"}}],)";
    body += odd;
    body += "}";
    answer = AnswerOfBody(body);
    // Only success is required here; whether a usage is then reported is left open.
    ASSERT_TRUE(answer) << answer.error().message();
  }
}

TEST(ContentSinkTest, TheBoundCoversThePartsTogether) {
  const std::string parts =
      R"({"choices":[{"message":{"content":[{"type":"text","text":"aaaaaa"},{"type":"text","text":"bbbbbb"}]}}]})";
  ApiResponse response;
  // Two texts of 6 bytes make 12, so this bound is met exactly and must still pass.
  ApiResponseBinding within(&response, 12);
  EXPECT_TRUE(platform::json::DecodeFirstValue(parts, within.sink()));

  ApiResponse over;
  ApiResponseBinding bounded(&over, 10);
  platform::Status decoded = platform::json::DecodeFirstValue(parts, bounded.sink());
  ASSERT_FALSE(decoded) << "two parts of 6 bytes passed a bound of 10";
  // The first part uses 6 of the 10 bytes, so the second is measured against the 4 that remain.
  // The message therefore names the room left and not the whole bound; a count that restarted for
  // each part would have let both through.
  EXPECT_EQ(decoded.error().message(), "string longer than 4 bytes");
}

}  // namespace
}  // namespace noven
