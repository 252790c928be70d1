// The model client in service: an OpenAI-style chat-completions endpoint
// reached over HTTP(S) with libcurl, named by three environment variables
// that are read at every call (ReadModelEndpoint is the one place that
// reads them).
#ifndef NOVEN_CHAT_CLIENT_H_
#define NOVEN_CHAT_CLIENT_H_

#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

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

struct ChatClientSettings {
  // An answer longer than this is a failure, found while it is read: the
  // rest of it is neither read nor kept.
  std::size_t maxAnswerBytes = DefaultMaxAnswerBytes;
  // Send every request in the joined role order (role_order.h) from the
  // start, for an endpoint known to insist on it.
  bool joinRoles = false;
  // Ask a streamed call for its usage ("stream_options"); some servers
  // refuse fields they do not know, so it is the operator's choice.
  bool streamUsage = false;
};

// The libcurl client. The endpoint is read afresh for each call, so every
// call sees the environment as it is then.
//
// Messages go in the order given. When an endpoint refuses (400, 422 or
// 500) a request whose user and assistant turns do not alternate, the
// request is sent once more in the joined order; nothing was generated for
// the refused one, so nothing is asked twice. If that succeeds, the client
// joins every later request to that endpoint URL, and says so once in a
// WARN line with the endpoint's first refusal.
//
// Thread-safe: calls may run at once from many threads.
class ChatCompletionsClient final : public ModelClient {
 public:
  explicit ChatCompletionsClient(ChatClientSettings settings = {}) : settings_(settings) {}

  platform::Result<ModelAnswer> Complete(const platform::Context& ctx,
                                         const ModelCall& call) override;
  platform::Result<ModelAnswer> Stream(const platform::Context& ctx, const ModelCall& call,
                                       AnswerSink& sink) override;

 private:
  platform::Result<ModelAnswer> Call(const platform::Context& ctx, const ModelCall& call,
                                     AnswerSink* sink);
  bool JoinsFor(const std::string& url) const;
  // Whether `url` was not yet joined for.
  bool StartJoining(const std::string& url);

  const ChatClientSettings settings_;
  mutable std::mutex mu_;
  std::set<std::string> joined_urls_;  // guarded by mu_
};

// Sends SystemPrompt as the "system" message, then Data, then UserQuestion
// as the "user" message, and returns the content of the first choice.
// The deadline and cancellation of `ctx` bound the whole exchange.
platform::Result<std::string> AskLLM(const platform::Context& ctx, std::string_view SystemPrompt,
                                     std::string_view UserQuestion,
                                     const std::vector<Message>& Data);

// The request body for a payload: compact JSON, keys in record order,
// "stream" only when it is set, and "stream_options" only beside it.
std::string EncodePayload(const Payload& payload);

}  // namespace noven

#endif  // NOVEN_CHAT_CLIENT_H_
