#include "noven/reply_reader.h"

#include <cctype>
#include <utility>

namespace noven {

namespace {

using platform::Fail;
using platform::Result;
using platform::Status;
using namespace std::chrono_literals;

// After the answer is complete, up to this many further bytes are read and
// dropped, for at most kTailGrace: a body read to its end leaves its
// connection fit for the next call, while an endless or stalled tail does
// not hold the answer back.
constexpr std::size_t kDrainLimitBytes = 64 * 1024;
constexpr auto kTailGrace = 100ms;

// After a final finish reason without [DONE], how long a usage piece may
// take to follow.
constexpr auto kUsageGrace = 2s;

// How long a refused reply's body may take to arrive: it only explains.
constexpr auto kRefusedBodyGrace = 2s;

// Room for one event's JSON wrapping around its piece of text.
constexpr std::size_t kEventOverheadBytes = 64 * 1024;

constexpr std::string_view kDone = "[DONE]";

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::optional<ReplyReader::Clock::time_point> Earliest(
    std::optional<ReplyReader::Clock::time_point> a,
    std::optional<ReplyReader::Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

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

ReplyReader::ReplyReader(Expect expect, AnswerSink* sink, std::size_t maxAnswerBytes)
    : sink_(sink),
      max_answer_bytes_(maxAnswerBytes),
      mode_(expect == Expect::kWhole ? Mode::kWhole : Mode::kUndecided),
      events_(maxAnswerBytes + kEventOverheadBytes),
      whole_binding_(&whole_, maxAnswerBytes),
      whole_decoder_(whole_binding_.sink()) {}

void ReplyReader::OnHeader(std::string_view name, std::string_view value) {
  constexpr std::string_view kRetryAfter = "retry-after";
  if (name.size() != kRetryAfter.size()) return;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(name[i])) != kRetryAfter[i]) return;
  }
  if (IsPlausibleRetryAfter(value)) retry_after_ = std::string(value);
}

bool ReplyReader::OnStatus(long status) {
  status_ = status;
  if (status != 200) refused_at_ = Clock::now();
  return true;
}

std::optional<ReplyReader::Clock::time_point> ReplyReader::StopAt() const {
  std::optional<Clock::time_point> at;
  if (refused_at_) at = *refused_at_ + kRefusedBodyGrace;
  if (ended_at_) at = Earliest(at, *ended_at_ + kTailGrace);
  if (finished_at_) at = Earliest(at, *finished_at_ + kUsageGrace);
  return at;
}

bool ReplyReader::complete() const {
  if (mode_ == Mode::kWhole) return whole_decoder_.Done();
  return done_ || failure_.has_value() || finished_at_.has_value();
}

bool ReplyReader::OnBody(std::string_view chunk) {
  if (refused_at_) return OnRefusedBytes(chunk);
  if (decode_failure_ || failure_) return false;
  if (ended_at_) return Drain(chunk.size());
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

bool ReplyReader::OnRefusedBytes(std::string_view chunk) {
  const std::size_t room = kRefusedBodyBytes - refused_body_.size();
  refused_body_.append(chunk.substr(0, room));
  return refused_body_.size() < kRefusedBodyBytes;
}

bool ReplyReader::Drain(std::size_t bytes) {
  drained_ += bytes;
  return drained_ < kDrainLimitBytes;
}

bool ReplyReader::OnWholeBytes(std::string_view chunk) {
  Result<std::size_t> used = whole_decoder_.Feed(chunk);
  if (!used) {
    decode_failure_ = used.error().message();
    return false;
  }
  if (!whole_decoder_.Done()) return true;
  ended_at_ = Clock::now();
  return Drain(chunk.size() - *used);
}

bool ReplyReader::OnEventBytes(std::string_view chunk) {
  Status fed =
      events_.Feed(chunk, [this](const platform::sse::Event& event) { return OnEvent(event); });
  if (!fed) {
    decode_failure_ = fed.error().message();
    return false;
  }
  // A failure ends the reading at once; [DONE] after a short tail.
  return !failure_;
}

Status ReplyReader::OnEvent(const platform::sse::Event& event) {
  if (done_ || failure_) return platform::Ok();
  if (event.data == kDone) {
    done_ = true;
    ended_at_ = Clock::now();
    return platform::Ok();
  }
  ApiResponse piece;
  ApiResponseBinding binding(&piece, max_answer_bytes_ - text_.size());
  if (Status decoded = platform::json::DecodeFirstValue(event.data, binding.sink()); !decoded) {
    return decoded;
  }
  TakePiece(piece);
  return platform::Ok();
}

void ReplyReader::TakePiece(ApiResponse& piece) {
  if (piece.Usage) usage_ = piece.Usage;
  if (piece.Error.Present) {
    failure_ = ApiErrorOf(piece.Error);
    return;
  }
  // A piece without choices (usage, a filter's verdict on the prompt)
  // carries no text.
  if (piece.Choices.empty()) return;
  Choice& choice = piece.Choices.front();
  if (IsFailedFinish(choice.FinishReason)) {
    failure_ = FailedFinishError(choice.FinishReason);
    return;
  }
  if (!choice.Message.Content.empty()) {
    text_ += choice.Message.Content;
    if (sink_ != nullptr) sink_->OnDelta(choice.Message.Content);
  }
  refusal_ += choice.Refusal;
  if (!choice.FinishReason.empty()) {
    finish_reason_ = std::move(choice.FinishReason);
    if (!finished_at_) finished_at_ = Clock::now();
  }
}

Status ReplyReader::FinishDecoding() {
  if (decode_failure_) return Fail(*decode_failure_);
  if (mode_ == Mode::kWhole) return whole_decoder_.Finish();
  return platform::Ok();
}

Result<ModelAnswer> ReplyReader::Answer() {
  if (mode_ == Mode::kWhole) {
    Result<ModelAnswer> answer = AnswerOf(whole_);
    if (answer && sink_ != nullptr) sink_->OnDelta(answer->text);
    return answer;
  }
  if (failure_) return std::unexpected(*failure_);
  if (!done_ && finish_reason_.empty()) {
    return Fail("The stream ended before the answer was complete");
  }
  if (text_.empty()) {
    Choice last;
    last.Refusal = refusal_;
    last.FinishReason = finish_reason_;
    return std::unexpected(NoTextError(last));
  }
  return ModelAnswer{std::move(text_), std::move(finish_reason_), usage_};
}

}  // namespace noven
