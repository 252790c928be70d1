/*
 * Turns the JSON of a chat-completions reply into a record, and that record into an answer or an
 * error. Decoding goes through sinks that write through pointers into the caller's ApiResponse, so
 * the record must outlive them. DecodeApiResponse only fills the record; AnswerOf then judges what
 * was filled in, using the error builders for its messages.
 */
#include "noven/chat_reply.h"

#include <array>
#include <string>

namespace noven {

namespace {

using platform::Ok;
using platform::Status;
namespace json = platform::json;

// The sizes are compared first so that b[i] stays in range. Only A to Z are folded, whatever the
// locale; other bytes must match exactly.
bool SameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

ContentSink::ContentSink(std::string* target, std::size_t limit)
    : target_(target), limit_(limit) {}

Status ContentSink::OnString(std::string value) {
  if (value.size() > limit_) return std::unexpected(json::StringTooLong(limit_));
  *target_ = std::move(value);
  return Ok();
}

// Emptying the target lets a list replace an earlier value, and gives the first part the full
// limit_ in OnElement.
Status ContentSink::OnArrayBegin() {
  target_->clear();
  in_part_ = false;
  return Ok();
}

// A part is taken when the next one starts or the list ends, because its
// "type" may come after its "text".
json::Sink* ContentSink::OnElement() {
  TakePart();
  // This must follow TakePart, which adds the previous part to the size. With a limit of 10 and 4
  // bytes joined, the next part may hold 6.
  part_.Reset(limit_ - target_->size());
  in_part_ = true;
  return &part_;
}

Status ContentSink::OnArrayEnd() {
  TakePart();
  return Ok();
}

void ContentSink::TakePart() {
  if (!in_part_) return;
  in_part_ = false;
  // The part's own limit was what was left, so the sum stays within ours.
  target_->append(part_.TextPart());
}

// The base is built before the two sinks, so it receives only their addresses here; they are
// constructed after it.
ContentSink::PartSink::PartSink()
    : json::ObjectSink({{"type", &type_sink_}, {"text", &text_sink_}}),
      type_sink_(&type_),
      text_sink_(&text_) {}

// One PartSink serves every element, so leftovers must go, or a part without "text" would repeat
// the one before. Assigning text_sink_ in place changes its limit but keeps the address the base
// was given.
void ContentSink::PartSink::Reset(std::size_t limit) {
  type_.clear();
  text_.clear();
  bare_ = false;
  limit_ = limit;
  text_sink_ = json::StringSink(&text_, limit);
}

Status ContentSink::PartSink::OnString(std::string value) {
  if (value.size() > limit_) return std::unexpected(json::StringTooLong(limit_));
  text_ = std::move(value);
  bare_ = true;
  return Ok();
}

// A part without a type counts as text: {"text":"a"} yields "a", while {"type":"image","text":"b"}
// yields nothing. The view points into text_ and holds only until the next Reset or write.
std::string_view ContentSink::PartSink::TextPart() const {
  return bare_ || type_.empty() || type_ == "text" ? std::string_view(text_) : std::string_view();
}

Status ApiErrorSink::OnString(std::string value) {
  if (value.empty()) return Ok();
  target_->Present = true;
  target_->Message = std::move(value);
  return Ok();
}

// Zero, like false, means no error; 502 marks one but leaves Message untouched.
Status ApiErrorSink::OnNumber(double value) {
  if (value != 0) target_->Present = true;
  return Ok();
}

Status ApiErrorSink::OnBool(bool value) {
  if (value) target_->Present = true;
  return Ok();
}

// Even an empty object marks an error, so AnswerOf fails a reply that has choices and "error": {}.
Status ApiErrorSink::OnObjectBegin() {
  target_->Present = true;
  return Ok();
}

json::Sink* ApiErrorSink::OnKey(std::string_view key) {
  return SameKey(key, "message") ? &message_ : nullptr;
}

Status ApiErrorSink::OnArrayBegin() {
  target_->Present = true;
  return Ok();
}

UsageSink::UsageSink(std::optional<Usage>* target)
    : json::ObjectSink({{"prompt_tokens", &prompt_},
                        {"completion_tokens", &completion_},
                        {"total_tokens", &total_}}),
      target_(target),
      prompt_(&counts_.PromptTokens),
      completion_(&counts_.CompletionTokens),
      total_(&counts_.TotalTokens) {}

// Starting from zero keeps counts of an earlier usage object out of this one when it omits a key.
Status UsageSink::OnObjectBegin() {
  counts_ = Usage{};
  return Ok();
}

// The counts are published only once the object closes, so a usage cut off midway never reaches
// the target.
Status UsageSink::OnObjectEnd() {
  *target_ = counts_;
  return Ok();
}

Status DecodeApiResponse(std::string_view body, ApiResponse& out) {
  ApiResponseBinding binding(&out);
  return json::DecodeFirstValue(body, binding.sink());
}

// The match is exact and case-sensitive; an empty reason or "stop" is not a failure.
bool IsFailedFinish(std::string_view finishReason) {
  // "error" (OpenRouter and gateways), "content_filter" (OpenAI, Azure),
  // "insufficient_system_resource" (DeepSeek, when it gave up mid-answer).
  static constexpr std::array<std::string_view, 3> kFailed = {"error", "content_filter",
                                                              "insufficient_system_resource"};
  for (std::string_view failed : kFailed) {
    if (finishReason == failed) return true;
  }
  return false;
}

platform::Error ApiErrorOf(const ApiError& error) {
  return platform::Error("The answer carried an error,detail: " + error.Message);
}

platform::Error FailedFinishError(std::string_view finishReason) {
  return platform::Error("The answer was not finished,finish_reason: " +
                         std::string(finishReason));
}

platform::Error NoTextError(const Choice& choice) {
  std::string text = "The answer has no text";
  if (!choice.Refusal.empty()) text += ",refusal: " + choice.Refusal;
  if (!choice.FinishReason.empty()) text += ",finish_reason: " + choice.FinishReason;
  return platform::Error(std::move(text));
}

// The order of the checks picks the failure reported: a carried error comes before a failed
// finish, and that before missing text. Text filtered midway is therefore refused even though
// Content is not empty.
platform::Result<ModelAnswer> AnswerOf(const ApiResponse& response) {
  // A body with neither choices nor anything else to go on keeps its old
  // failure text, error object or not: operators grep for it.
  if (response.Choices.empty()) return platform::Fail("empty choices returned form API");
  if (response.Error.Present) return std::unexpected(ApiErrorOf(response.Error));
  const Choice& first = response.Choices.front();
  if (IsFailedFinish(first.FinishReason)) {
    return std::unexpected(FailedFinishError(first.FinishReason));
  }
  if (first.Message.Content.empty()) return std::unexpected(NoTextError(first));
  return ModelAnswer{first.Message.Content, first.FinishReason, response.Usage};
}

}  // namespace noven
