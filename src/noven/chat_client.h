// The model client in service: an OpenAI-style chat-completions endpoint
// reached over HTTP(S) with libcurl, named by three environment variables
// that are read at every call (ReadModelEndpoint is the one place that
// reads them).
#ifndef NOVEN_CHAT_CLIENT_H_
#define NOVEN_CHAT_CLIENT_H_

#include <string>
#include <string_view>
#include <vector>

#include "noven/model.h"
#include "noven/model_client.h"
#include "platform/cancellation.h"
#include "platform/error.h"
#include "platform/json_reader.h"

namespace noven {

// The parts of a reply's JSON that the client reads, bound to records.
// Element bindings hand out a pointer, as list sinks take them.
class MessageBinding {
 public:
  explicit MessageBinding(Message* message)
      : role_(&message->Role),
        content_(&message->Content),
        object_({{"role", &role_}, {"content", &content_}}) {}
  MessageBinding(const MessageBinding&) = delete;
  MessageBinding& operator=(const MessageBinding&) = delete;

  platform::json::Sink* sink() { return &object_; }

 private:
  platform::json::StringSink role_;
  platform::json::StringSink content_;
  platform::json::ObjectSink object_;
};

class ChoiceBinding {
 public:
  explicit ChoiceBinding(Choice* choice)
      : message_(&choice->Message), object_({{"message", message_.sink()}}) {}
  ChoiceBinding(const ChoiceBinding&) = delete;
  ChoiceBinding& operator=(const ChoiceBinding&) = delete;

  platform::json::Sink* sink() { return &object_; }

 private:
  MessageBinding message_;
  platform::json::ObjectSink object_;
};

// Binds a chat-completions reply: choices[].message.{role,content}.
class ApiResponseBinding {
 public:
  explicit ApiResponseBinding(ApiResponse* response)
      : choices_(&response->Choices), object_({{"choices", &choices_}}) {}
  ApiResponseBinding(const ApiResponseBinding&) = delete;
  ApiResponseBinding& operator=(const ApiResponseBinding&) = delete;

  platform::json::Sink& sink() { return object_; }

 private:
  platform::json::ListSink<Choice, ChoiceBinding> choices_;
  platform::json::ObjectSink object_;
};

// Where the model lives, as the environment says now: Secret_Token_Url,
// Secret_Token_Key and Secret_Token_Model. Unset and empty mean the same.
struct ModelEndpoint {
  std::string url;
  std::string key;
  std::string model;
};
ModelEndpoint ReadModelEndpoint();

// The libcurl client. Holds nothing between calls: the endpoint is read
// afresh for each one, so every call sees the environment as it is then.
class ChatCompletionsClient final : public ModelClient {
 public:
  platform::Result<std::string> Complete(const platform::Context& ctx,
                                         const ModelCall& call) override;
};

// Sends SystemPrompt as the "system" message, then Data, then UserQuestion
// as the "user" message, and returns the content of the first choice.
// The deadline and cancellation of `ctx` bound the whole exchange.
platform::Result<std::string> AskLLM(const platform::Context& ctx, std::string_view SystemPrompt,
                                     std::string_view UserQuestion,
                                     const std::vector<Message>& Data);

// The request body for a payload: compact JSON, keys in record order.
std::string EncodePayload(const Payload& payload);

// Decodes the first JSON value of a reply body; for tests and tools that
// hold a whole body.
platform::Status DecodeApiResponse(std::string_view body, ApiResponse& out);

}  // namespace noven

#endif  // NOVEN_CHAT_CLIENT_H_
