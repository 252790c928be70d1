// The model as the ask sees it: one chat-completions call that takes the
// system prompt, the earlier messages and the question, and gives the
// answer's text or the reason there is none.
//
// Callers hold a ModelClient& and never learn where the model lives or how
// it is reached; the libcurl client (chat_client.h) is the one in service, tests
// script their own. A call is bounded by its context: the deadline and the
// cancellation of `ctx` end it, and the caller tells the two apart by asking
// the context, not the error.
#ifndef NOVEN_MODEL_CLIENT_H_
#define NOVEN_MODEL_CLIENT_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "noven/model.h"
#include "noven/upstream_refusal.h"
#include "platform/cancellation.h"
#include "platform/error.h"

namespace noven {

// One call's messages: `systemPrompt` goes first as the "system" message,
// then `earlier` as they are, then `question` as the "user" message.
struct ModelCall {
  std::string_view systemPrompt;
  std::string_view question;
  const std::vector<Message>& earlier;
  // When set, a client that is told to wait before asking again (the
  // Retry-After of a 429 or 503) leaves that value here.
  std::string* retryAfter = nullptr;
  // When set, a client whose endpoint refused the call (any status but
  // 200) leaves the status, the endpoint's reason and the roles sent here.
  UpstreamRefusal* refusal = nullptr;
};

// What the model answered: never an empty text (an answer without text is
// a failure), and why it stopped ("stop", "length" when it was cut off at
// its token limit, or whatever the endpoint says; empty when it says
// nothing).
struct ModelAnswer {
  std::string text;
  std::string finishReason;
  // What the endpoint says the call cost, when it says so.
  std::optional<Usage> usage;
};

// Receives an answer's pieces, in order, as they arrive.
class AnswerSink {
 public:
  virtual ~AnswerSink() = default;
  virtual void OnDelta(std::string_view piece) = 0;
  // What the ask is doing before the answer begins, for a learner who
  // would otherwise wait in silence: "compressing" just before the session
  // is condensed. A sink that has no use for it ignores it.
  virtual void OnStatus(std::string_view /*status*/) {}
};

class ModelClient {
 public:
  virtual ~ModelClient() = default;

  // Asks once and returns the first choice's content. Never retries: a
  // question reaches the endpoint at most once per call.
  virtual platform::Result<ModelAnswer> Complete(const platform::Context& ctx,
                                                 const ModelCall& call) = 0;

  // As Complete, handing each piece of the answer to `sink` as it arrives;
  // the pieces joined are the returned text. A stream that ends before the
  // endpoint said it was complete is a failure, whatever arrived. The
  // default asks with Complete and hands over the whole answer at once.
  virtual platform::Result<ModelAnswer> Stream(const platform::Context& ctx, const ModelCall& call,
                                               AnswerSink& sink) {
    platform::Result<ModelAnswer> answer = Complete(ctx, call);
    if (answer) sink.OnDelta(answer->text);
    return answer;
  }
};

}  // namespace noven

#endif  // NOVEN_MODEL_CLIENT_H_
