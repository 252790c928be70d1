#include "noven/chat_reply.h"

#include <string>

namespace noven {

platform::Status DecodeApiResponse(std::string_view body, ApiResponse& out) {
  ApiResponseBinding binding(&out);
  return platform::json::DecodeFirstValue(body, binding.sink());
}

platform::Error NoTextError(const Choice& choice) {
  std::string text = "The answer has no text";
  if (!choice.Refusal.empty()) text += ",refusal: " + choice.Refusal;
  if (!choice.FinishReason.empty()) text += ",finish_reason: " + choice.FinishReason;
  return platform::Error(std::move(text));
}

platform::Result<ModelAnswer> AnswerOf(const ApiResponse& response) {
  if (response.Choices.empty()) return platform::Fail("empty choices returned form API");
  const Choice& first = response.Choices.front();
  if (first.Message.Content.empty()) return std::unexpected(NoTextError(first));
  return ModelAnswer{first.Message.Content, first.FinishReason};
}

}  // namespace noven
