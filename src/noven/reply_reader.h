// Reads the reply to one chat-completions call as it arrives, whole or
// streamed, and says what it amounts to: the answer, or why there is none.
//
// A streamed reply is server-sent events whose data are reply pieces
// (choices[0].delta), ended by "data: [DONE]". An endpoint that ignores
// "stream" and answers with one JSON reply is read as that, and its text
// handed on as one piece.
//
// When the answer ends:
// - at [DONE], or at the end of a whole reply's JSON value;
// - after a final finish reason, at the first of [DONE], the end of the
//   body, or a short grace that lets a usage piece arrive;
// - at once, as a failure, at a piece that carries an error or a finish
//   reason that says the model failed.
// The reader never waits for the endpoint to close its connection: past
// the end it only reads on briefly, so that a connection whose body ends
// right after can be used again. A stream that stops before it said it
// was complete is a failure, whatever text came before, so a cut-off
// answer is never taken for a whole one.
//
// A refused reply (any status but 200) keeps the start of its body, for
// the operator to learn why.
//
// Not thread-safe: one reader serves one call, on the calling thread.
#ifndef NOVEN_REPLY_READER_H_
#define NOVEN_REPLY_READER_H_

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "noven/chat_reply.h"
#include "noven/model_client.h"
#include "platform/error.h"
#include "platform/http_client.h"
#include "platform/json_reader.h"
#include "platform/sse_reader.h"

namespace noven {

// A Retry-After value worth passing on: printable ASCII, short.
bool IsPlausibleRetryAfter(std::string_view value);

// How much of a refused reply's body is read.
inline constexpr std::size_t kRefusedBodyBytes = 4 * 1024;

class ReplyReader final : public platform::http::ResponseHandler {
 public:
  using Clock = std::chrono::steady_clock;

  enum class Expect {
    kWhole,          // the call did not ask for a stream
    kEventsOrWhole,  // it did; the endpoint may still answer whole
  };

  // The answer's text may be at most `maxAnswerBytes` long. With a sink,
  // each piece of the answer is handed to it as it arrives.
  ReplyReader(Expect expect, AnswerSink* sink, std::size_t maxAnswerBytes);

  void OnHeader(std::string_view name, std::string_view value) override;
  bool OnStatus(long status) override;
  bool OnBody(std::string_view chunk) override;
  std::optional<Clock::time_point> StopAt() const override;

  long status() const { return status_; }
  // How long the endpoint asks to be left alone, when it says so.
  const std::string& retryAfter() const { return retry_after_; }
  // The first kRefusedBodyBytes of a refused reply's body.
  const std::string& refusedBody() const { return refused_body_; }

  // Whether the reply has told all it will: the rest of the body, if any,
  // does not matter.
  bool complete() const;
  // After the body ended: whether its bytes made sense.
  platform::Status FinishDecoding();
  // After FinishDecoding succeeded: the answer, or why there is none.
  platform::Result<ModelAnswer> Answer();

 private:
  enum class Mode { kUndecided, kEvents, kWhole };

  bool OnRefusedBytes(std::string_view chunk);
  bool OnWholeBytes(std::string_view chunk);
  bool OnEventBytes(std::string_view chunk);
  platform::Status OnEvent(const platform::sse::Event& event);
  void TakePiece(ApiResponse& piece);
  bool Drain(std::size_t bytes);

  AnswerSink* const sink_;
  const std::size_t max_answer_bytes_;
  long status_ = 0;
  std::string retry_after_;
  std::string refused_body_;
  std::optional<Clock::time_point> refused_at_;
  Mode mode_;
  std::optional<std::string> decode_failure_;
  std::optional<Clock::time_point> ended_at_;  // the answer is complete
  std::size_t drained_ = 0;

  // Events.
  platform::sse::Reader events_;
  std::string text_;
  std::string refusal_;
  std::string finish_reason_;
  std::optional<Usage> usage_;
  std::optional<platform::Error> failure_;  // a piece said the call failed
  std::optional<Clock::time_point> finished_at_;  // a final finish reason came
  bool done_ = false;

  // One whole reply.
  ApiResponse whole_;
  ApiResponseBinding whole_binding_;
  platform::json::FirstValueDecoder whole_decoder_;
};

}  // namespace noven

#endif  // NOVEN_REPLY_READER_H_
