// What the service reads of a chat-completions reply, whole or streamed:
// the first choice's text, why the model stopped, its refusal, what the
// call cost, and an error the endpoint put in a reply it sent with 200.
#ifndef NOVEN_CHAT_REPLY_H_
#define NOVEN_CHAT_REPLY_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "noven/model.h"
#include "noven/model_client.h"
#include "platform/error.h"
#include "platform/json_reader.h"

namespace noven {

// A message's "content": a string, or a list of parts of which only the
// "text" parts count, joined in order; other parts (a reasoning model's
// thinking, images) are dropped. The text may be at most `limit` bytes:
// a longer one fails the decoding as soon as it passes the limit.
class ContentSink final : public platform::json::Sink {
 public:
  ContentSink(std::string* target, std::size_t limit);

  platform::Status OnString(std::string value) override;
  std::size_t StringLimit() const override { return limit_; }
  platform::Status OnArrayBegin() override;
  platform::json::Sink* OnElement() override;
  platform::Status OnArrayEnd() override;

 protected:
  std::string_view what() const override { return "content"; }

 private:
  // One element of a part list: an object with "type" and "text", or a
  // bare string, which counts as text.
  class PartSink final : public platform::json::ObjectSink {
   public:
    PartSink();
    void Reset(std::size_t limit);
    platform::Status OnString(std::string value) override;
    std::size_t StringLimit() const override { return limit_; }
    // The part's text when it is a text part, else empty.
    std::string_view TextPart() const;

   private:
    std::string type_;
    std::string text_;
    bool bare_ = false;
    std::size_t limit_ = 0;
    platform::json::StringSink type_sink_;
    platform::json::StringSink text_sink_;
  };

  void TakePart();

  std::string* target_;
  std::size_t limit_;
  bool in_part_ = false;
  PartSink part_;
};

// The top-level "error": an object (whose "message" is kept) or a string.
// Null and the empty string mean no error.
class ApiErrorSink final : public platform::json::Sink {
 public:
  explicit ApiErrorSink(ApiError* target) : target_(target), message_(&target->Message) {}

  platform::Status OnString(std::string value) override;
  platform::Status OnNumber(double) override;
  platform::Status OnBool(bool value) override;
  platform::Status OnObjectBegin() override;
  platform::json::Sink* OnKey(std::string_view key) override;
  platform::Status OnArrayBegin() override;

 protected:
  std::string_view what() const override { return "error"; }

 private:
  ApiError* target_;
  platform::json::StringSink message_;
};

// "usage" with its three token counts; its presence alone marks it. A
// usage that is no object is ignored: what a call cost never decides
// whether it answered.
class UsageSink final : public platform::json::ObjectSink {
 public:
  explicit UsageSink(std::optional<Usage>* target);
  platform::Status OnObjectBegin() override;
  platform::Status OnObjectEnd() override;
  platform::Status OnString(std::string) override { return platform::Ok(); }
  platform::Status OnNumber(double) override { return platform::Ok(); }
  platform::Status OnBool(bool) override { return platform::Ok(); }
  platform::Status OnArrayBegin() override { return platform::Ok(); }

 private:
  std::optional<Usage>* target_;
  Usage counts_;
  platform::json::CountSink prompt_;
  platform::json::CountSink completion_;
  platform::json::CountSink total_;
};

// Binds choices[].message (or .delta) .{role,content,refusal}. Element
// bindings hand out a pointer, as list sinks take them.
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
  ContentSink content_;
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
        usage_(&response->Usage),
        error_(&response->Error),
        object_({{"choices", &choices_}, {"usage", &usage_}, {"error", &error_}}) {}
  ApiResponseBinding(const ApiResponseBinding&) = delete;
  ApiResponseBinding& operator=(const ApiResponseBinding&) = delete;

  platform::json::Sink& sink() { return object_; }

 private:
  platform::json::ListSink<Choice, ChoiceBinding> choices_;
  UsageSink usage_;
  ApiErrorSink error_;
  platform::json::ObjectSink object_;
};

// Decodes the first JSON value of a reply body; for tests and tools that
// hold a whole body.
platform::Status DecodeApiResponse(std::string_view body, ApiResponse& out);

// Whether a finish reason says the model did not finish its answer: the
// endpoint failed, filtered it, or ran out of resources. "length" is not
// among them: an answer cut at its token limit is still an answer.
bool IsFailedFinish(std::string_view finishReason);

// The first choice's answer. A reply without choices fails; so does one
// that carries an error, one whose finish reason says it failed, and one
// whose first choice has no text (a tool call, a refusal, an empty
// content), naming the finish reason or the refusal: the learner must not
// be told that nothing, or half an answer, is an answer.
platform::Result<ModelAnswer> AnswerOf(const ApiResponse& response);

// The failure of a reply that carries an error.
platform::Error ApiErrorOf(const ApiError& error);
// The failure of an answer whose finish reason says it failed.
platform::Error FailedFinishError(std::string_view finishReason);
// The failure of a first choice without text.
platform::Error NoTextError(const Choice& choice);

}  // namespace noven

#endif  // NOVEN_CHAT_REPLY_H_
