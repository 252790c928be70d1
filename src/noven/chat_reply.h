// What the service reads of a chat-completions reply, whole or streamed:
// the first choice's text, why the model stopped, and its refusal.
#ifndef NOVEN_CHAT_REPLY_H_
#define NOVEN_CHAT_REPLY_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "noven/model.h"
#include "noven/model_client.h"
#include "platform/error.h"
#include "platform/json_reader.h"

namespace noven {

// Binds choices[].message (or .delta) .{role,content,refusal} and
// choices[].finish_reason. A content longer than `contentLimit` bytes
// fails the decoding as soon as it passes the limit. Element bindings hand
// out a pointer, as list sinks take them.
class MessageBinding {
 public:
  MessageBinding(Message* message, std::string* refusal, std::size_t contentLimit)
      : role_(&message->Role),
        content_(&message->Content, contentLimit),
        refusal_(refusal),
        object_({{"role", &role_}, {"content", &content_}, {"refusal", &refusal_}}) {}
  MessageBinding(const MessageBinding&) = delete;
  MessageBinding& operator=(const MessageBinding&) = delete;

  platform::json::Sink* sink() { return &object_; }

 private:
  platform::json::StringSink role_;
  platform::json::StringSink content_;
  platform::json::StringSink refusal_;
  platform::json::ObjectSink object_;
};

class ChoiceBinding {
 public:
  ChoiceBinding(Choice* choice, std::size_t contentLimit)
      : message_(&choice->Message, &choice->Refusal, contentLimit),
        finish_(&choice->FinishReason),
        object_({{"message", message_.sink()},
                 {"delta", message_.sink()},
                 {"finish_reason", &finish_}}) {}
  ChoiceBinding(const ChoiceBinding&) = delete;
  ChoiceBinding& operator=(const ChoiceBinding&) = delete;

  platform::json::Sink* sink() { return &object_; }

 private:
  MessageBinding message_;
  platform::json::StringSink finish_;
  platform::json::ObjectSink object_;
};

// Binds a chat-completions reply, or one piece of a streamed one.
class ApiResponseBinding {
 public:
  explicit ApiResponseBinding(ApiResponse* response, std::size_t contentLimit = SIZE_MAX)
      : choices_(
            &response->Choices,
            [contentLimit](Choice* c) { return std::make_unique<ChoiceBinding>(c, contentLimit); }),
        object_({{"choices", &choices_}}) {}
  ApiResponseBinding(const ApiResponseBinding&) = delete;
  ApiResponseBinding& operator=(const ApiResponseBinding&) = delete;

  platform::json::Sink& sink() { return object_; }

 private:
  platform::json::ListSink<Choice, ChoiceBinding> choices_;
  platform::json::ObjectSink object_;
};

// Decodes the first JSON value of a reply body; for tests and tools that
// hold a whole body.
platform::Status DecodeApiResponse(std::string_view body, ApiResponse& out);

// The first choice's answer. A reply without choices fails; so does one
// whose first choice has no text (a tool call, a refusal, an empty
// content), naming the finish reason or the refusal: the learner must not
// be told that nothing is an answer.
platform::Result<ModelAnswer> AnswerOf(const ApiResponse& response);

// The failure of a first choice without text.
platform::Error NoTextError(const Choice& choice);

}  // namespace noven

#endif  // NOVEN_CHAT_REPLY_H_
