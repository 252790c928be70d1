// The model client in service: an OpenAI-style chat-completions endpoint
// reached over HTTP(S) with libcurl, named by three environment variables
// that are read at every call (ReadModelEndpoint is the one place that
// reads them).
#ifndef NOVEN_CHAT_CLIENT_H_
#define NOVEN_CHAT_CLIENT_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "noven/chat_reply.h"
#include "noven/model.h"
#include "noven/model_client.h"
#include "platform/cancellation.h"
#include "platform/error.h"

namespace noven {

// Where the model lives, as the environment says now: Secret_Token_Url,
// Secret_Token_Key and Secret_Token_Model. Unset and empty mean the same.
struct ModelEndpoint {
  std::string url;
  std::string key;
  std::string model;
};
ModelEndpoint ReadModelEndpoint();

// An answer may be at most this long unless start-up says otherwise.
inline constexpr std::size_t DefaultMaxAnswerBytes = 1 << 20;

// The libcurl client. Holds nothing between calls: the endpoint is read
// afresh for each one, so every call sees the environment as it is then.
// An answer longer than `maxAnswerBytes` is a failure, found while it is
// read: the rest of it is neither read nor kept.
class ChatCompletionsClient final : public ModelClient {
 public:
  explicit ChatCompletionsClient(std::size_t maxAnswerBytes = DefaultMaxAnswerBytes)
      : max_answer_bytes_(maxAnswerBytes) {}

  platform::Result<ModelAnswer> Complete(const platform::Context& ctx,
                                         const ModelCall& call) override;
  platform::Result<ModelAnswer> Stream(const platform::Context& ctx, const ModelCall& call,
                                       AnswerSink& sink) override;

 private:
  const std::size_t max_answer_bytes_;
};

// Sends SystemPrompt as the "system" message, then Data, then UserQuestion
// as the "user" message, and returns the content of the first choice.
// The deadline and cancellation of `ctx` bound the whole exchange.
platform::Result<std::string> AskLLM(const platform::Context& ctx, std::string_view SystemPrompt,
                                     std::string_view UserQuestion,
                                     const std::vector<Message>& Data);

// The request body for a payload: compact JSON, keys in record order,
// "stream" only when it is set.
std::string EncodePayload(const Payload& payload);

}  // namespace noven

#endif  // NOVEN_CHAT_CLIENT_H_
