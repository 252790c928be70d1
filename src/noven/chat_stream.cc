#include "noven/chat_stream.h"

#include <cctype>
#include <utility>

namespace noven {

namespace {

using platform::Fail;
using platform::Result;
using platform::Status;

// After the reply said it was complete, up to this many further bytes are
// read and dropped so the connection can be reused; past it, reading stops.
constexpr std::size_t kDrainLimitBytes = 64 * 1024;

// Room for one event's JSON wrapping around its piece of text.
constexpr std::size_t kEventOverheadBytes = 64 * 1024;

constexpr std::string_view kDone = "[DONE]";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// A delay in seconds or an HTTP date: printable ASCII, short. Anything else
// is not passed on, so the endpoint cannot put what it likes into our own
// response's headers.
bool IsPlausibleRetryAfter(std::string_view value) {
  if (value.empty() || value.size() > 64) return false;
  for (char c : value) {
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

void AnswerReader::OnHeader(std::string_view name, std::string_view value) {
  constexpr std::string_view kRetryAfter = "retry-after";
  if (name.size() != kRetryAfter.size()) return;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(name[i])) != kRetryAfter[i]) return;
  }
  if (IsPlausibleRetryAfter(value)) retry_after_ = std::string(value);
}

StreamReplyReader::StreamReplyReader(AnswerSink& sink, std::size_t maxAnswerBytes)
    : sink_(sink),
      max_answer_bytes_(maxAnswerBytes),
      events_(maxAnswerBytes + kEventOverheadBytes),
      whole_binding_(&whole_, maxAnswerBytes),
      whole_decoder_(whole_binding_.sink()) {}

bool StreamReplyReader::OnStatus(long status) {
  status_ = status;
  return status == 200;
}

bool StreamReplyReader::complete() const {
  return mode_ == Mode::kWhole ? whole_decoder_.Done() : done_;
}

bool StreamReplyReader::OnBody(std::string_view chunk) {
  if (failure_) return false;
  if (complete()) {
    drained_ += chunk.size();
    return drained_ < kDrainLimitBytes;
  }
  if (mode_ == Mode::kUndecided) {
    // The first byte that is not white space tells the two apart: a JSON
    // reply opens with '{', an event stream with a field name or ':'.
    std::size_t at = 0;
    while (at < chunk.size() && IsSpace(chunk[at])) ++at;
    if (at == chunk.size()) return true;
    mode_ = chunk[at] == '{' ? Mode::kWhole : Mode::kEvents;
  }
  return mode_ == Mode::kWhole ? OnWholeBytes(chunk) : OnEventBytes(chunk);
}

bool StreamReplyReader::OnWholeBytes(std::string_view chunk) {
  Result<std::size_t> used = whole_decoder_.Feed(chunk);
  if (!used) {
    failure_ = used.error().message();
    return false;
  }
  if (whole_decoder_.Done()) drained_ = chunk.size() - *used;
  return true;
}

bool StreamReplyReader::OnEventBytes(std::string_view chunk) {
  Status fed =
      events_.Feed(chunk, [this](const platform::sse::Event& event) { return OnEvent(event); });
  if (!fed) {
    failure_ = fed.error().message();
    return false;
  }
  return true;
}

Status StreamReplyReader::OnEvent(const platform::sse::Event& event) {
  if (done_) return platform::Ok();
  if (event.data == kDone) {
    done_ = true;
    return platform::Ok();
  }
  ApiResponse piece;
  ApiResponseBinding binding(&piece, max_answer_bytes_ - text_.size());
  if (Status decoded = platform::json::DecodeFirstValue(event.data, binding.sink()); !decoded) {
    return decoded;
  }
  // A piece without choices (usage, keep-alive objects) carries no text.
  if (piece.Choices.empty()) return platform::Ok();
  Choice& choice = piece.Choices.front();
  if (!choice.Message.Content.empty()) {
    text_ += choice.Message.Content;
    sink_.OnDelta(choice.Message.Content);
  }
  refusal_ += choice.Refusal;
  if (!choice.FinishReason.empty()) finish_reason_ = std::move(choice.FinishReason);
  return platform::Ok();
}

Status StreamReplyReader::FinishDecoding() {
  if (failure_) return Fail(*failure_);
  if (mode_ == Mode::kWhole) return whole_decoder_.Finish();
  return platform::Ok();
}

Result<ModelAnswer> StreamReplyReader::Answer() {
  if (mode_ == Mode::kWhole) {
    Result<ModelAnswer> answer = AnswerOf(whole_);
    if (answer) sink_.OnDelta(answer->text);
    return answer;
  }
  if (!done_ && finish_reason_.empty()) {
    return Fail("The stream ended before the answer was complete");
  }
  if (text_.empty()) {
    Choice last;
    last.Refusal = refusal_;
    last.FinishReason = finish_reason_;
    return std::unexpected(NoTextError(last));
  }
  return ModelAnswer{std::move(text_), std::move(finish_reason_)};
}

}  // namespace noven
