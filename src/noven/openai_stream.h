// A streamed chat-completions answer, written to one response as
// server-sent "data:" lines: the role chunk together with the first piece,
// a content chunk per piece, then the finish chunk, the usage chunk when
// the client asked for it and the endpoint gave one, and "data: [DONE]".
//
// Nothing is sent before the first piece, so a failure before it (a
// prompt, the store, the model refusing) is still answered with its HTTP
// status; a failure after it ends the stream with an error object and no
// "[DONE]", which clients raise as an error rather than take a cut answer
// for a whole one. There are no keep-alives for the same reason: the
// first byte decides the status.
//
// Not thread-safe: the ask's own thread makes every call.
#ifndef NOVEN_OPENAI_STREAM_H_
#define NOVEN_OPENAI_STREAM_H_

#include <string_view>

#include "noven/ask_service.h"
#include "noven/openai_reply.h"
#include "noven/openai_wire.h"
#include "platform/http/message.h"

namespace noven {

class ChunkStream final : public AnswerDelivery {
 public:
  ChunkStream(platform::http::ResponseWriter& w, CompletionHead head, bool includeUsage)
      : w_(w), head_(std::move(head)), include_usage_(includeUsage) {}

  void OnDelta(std::string_view piece) override;

  // Sends the finish chunk, the usage chunk and "[DONE]"; true only when
  // every byte of them left this process.
  bool Deliver(const ModelAnswer& answer) override;

  // Whether the response has started: after this, failures are error
  // chunks.
  bool started() const { return started_; }

  // Ends a started stream with `error` in place of "[DONE]".
  void Fail(const ChatError& error);

 private:
  void Start();
  // False once anything could not be sent.
  bool Send(std::string_view bytes);

  platform::http::ResponseWriter& w_;
  const CompletionHead head_;
  const bool include_usage_;
  bool started_ = false;
  bool failed_ = false;  // the client is gone; nothing more is sent
};

}  // namespace noven

#endif  // NOVEN_OPENAI_STREAM_H_
