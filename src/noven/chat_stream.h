// Reads the reply to a streamed chat-completions call as it arrives:
// server-sent events whose data are reply pieces (choices[0].delta), ended
// by "data: [DONE]". An endpoint that ignores "stream" and answers with one
// JSON reply is read as that, and its text handed on as one piece.
//
// A stream is complete only when it says so, with [DONE] or a finish
// reason; one that simply stops is a failure, whatever text came before,
// so a cut-off answer is never taken for a whole one.
#ifndef NOVEN_CHAT_STREAM_H_
#define NOVEN_CHAT_STREAM_H_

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

// The reading of one reply, whole or streamed, as the client drives it.
class AnswerReader : public platform::http::ResponseHandler {
 public:
  // Keeps the one header the caller passes on: how long the endpoint asks
  // to be left alone.
  void OnHeader(std::string_view name, std::string_view value) override;
  const std::string& retryAfter() const { return retry_after_; }

  virtual long status() const = 0;
  // Whether the reply has told all it will: the rest of the body, if any,
  // does not matter.
  virtual bool complete() const = 0;
  // After the body ended: whether its bytes made sense.
  virtual platform::Status FinishDecoding() = 0;
  // After FinishDecoding succeeded: the answer, or why there is none.
  virtual platform::Result<ModelAnswer> Answer() = 0;

 private:
  std::string retry_after_;
};

class StreamReplyReader final : public AnswerReader {
 public:
  // The answer's text may be at most `maxAnswerBytes` long.
  StreamReplyReader(AnswerSink& sink, std::size_t maxAnswerBytes);

  bool OnStatus(long status) override;
  bool OnBody(std::string_view chunk) override;

  long status() const override { return status_; }
  bool complete() const override;
  platform::Status FinishDecoding() override;
  platform::Result<ModelAnswer> Answer() override;

 private:
  enum class Mode { kUndecided, kEvents, kWhole };

  bool OnEventBytes(std::string_view chunk);
  platform::Status OnEvent(const platform::sse::Event& event);
  bool OnWholeBytes(std::string_view chunk);

  AnswerSink& sink_;
  const std::size_t max_answer_bytes_;
  long status_ = 0;
  Mode mode_ = Mode::kUndecided;
  std::optional<std::string> failure_;
  std::size_t drained_ = 0;

  // Events.
  platform::sse::Reader events_;
  std::string text_;
  std::string refusal_;
  std::string finish_reason_;
  bool done_ = false;

  // One whole reply.
  ApiResponse whole_;
  ApiResponseBinding whole_binding_;
  platform::json::FirstValueDecoder whole_decoder_;
};

}  // namespace noven

#endif  // NOVEN_CHAT_STREAM_H_
