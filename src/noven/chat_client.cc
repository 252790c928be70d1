#include "noven/chat_client.h"

#include <cstdlib>
#include <optional>
#include <utility>

#include "noven/chat_stream.h"
#include "platform/http_client.h"
#include "platform/json_reader.h"
#include "platform/json_writer.h"

namespace noven {
namespace {

using platform::Fail;
using platform::Result;
using platform::Status;
namespace json = platform::json;
namespace http = platform::http;

// Once the answer's JSON value is complete, up to this many further bytes
// are read and dropped: a body read to its end leaves its connection fit for
// the next call, while an endless tail does not hold the call.
constexpr std::size_t kDrainLimitBytes = 64 * 1024;

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// Takes the status, refuses the body of anything but 200, and decodes the
// first JSON value of the body as it streams in.
class ReplyReader final : public AnswerReader {
 public:
  explicit ReplyReader(std::size_t maxAnswerBytes)
      : binding_(&response_, maxAnswerBytes), decoder_(binding_.sink()) {}

  bool OnStatus(long status) override {
    status_ = status;
    return status == 200;
  }

  bool OnBody(std::string_view chunk) override {
    if (decoder_.Done()) {
      drained_ += chunk.size();
      return drained_ < kDrainLimitBytes;
    }
    Result<std::size_t> used = decoder_.Feed(chunk);
    if (!used) {
      failure_ = used.error().message();
      return false;
    }
    if (decoder_.Done()) drained_ = chunk.size() - *used;
    return true;
  }

  long status() const override { return status_; }
  bool complete() const override { return decoder_.Done(); }

  // The body has ended (or was cut off after the value was complete).
  Status FinishDecoding() override {
    if (failure_) return Fail(*failure_);
    return decoder_.Finish();
  }

  Result<ModelAnswer> Answer() override { return AnswerOf(response_); }

 private:
  ApiResponse response_;
  ApiResponseBinding binding_;
  json::FirstValueDecoder decoder_;
  long status_ = 0;
  std::size_t drained_ = 0;
  std::optional<std::string> failure_;
};

std::vector<Message> BuildMessages(std::string_view system_prompt, std::string_view question,
                                   const std::vector<Message>& earlier) {
  std::vector<Message> messages;
  messages.reserve(earlier.size() + 2);
  messages.push_back(Message{"system", std::string(system_prompt)});
  messages.insert(messages.end(), earlier.begin(), earlier.end());
  messages.push_back(Message{"user", std::string(question)});
  return messages;
}

Result<ModelAnswer> Exchange(const platform::Context& ctx, const http::ClientRequest& request,
                             AnswerReader& reader, std::string* retryAfter) {
  auto posted = http::Post(ctx, request, reader);
  const bool busy = reader.status() == 429 || reader.status() == 503;
  if (busy && retryAfter != nullptr && !reader.retryAfter().empty()) {
    *retryAfter = reader.retryAfter();
  }
  if (!posted && !reader.complete()) {
    switch (posted.error().failure) {
      case http::PostFailure::kBadRequest:
        return Fail("The request failed,detail: " + posted.error().text);
      case http::PostFailure::kNoResponse:
        return Fail("The request isn't do,detail: " + posted.error().text);
      case http::PostFailure::kBodyFailed:
        return Fail("The decoder isn't decoder,detail: " + posted.error().text);
    }
  }
  if (reader.status() != 200) {
    return Fail("API request failed with status code: " + std::to_string(reader.status()));
  }
  if (Status finished = reader.FinishDecoding(); !finished) {
    return Fail("The decoder isn't decoder,detail: " + finished.error().message());
  }
  return reader.Answer();
}

// The request for one call, or why none can be made.
Result<http::ClientRequest> BuildRequest(const ModelCall& call, bool stream) {
  const ModelEndpoint endpoint = ReadModelEndpoint();
  if (endpoint.key.empty() || endpoint.url.empty()) {
    return Fail("The Secret_Token_Key or Secret_Token_Url is not find in enviroment");
  }
  const Payload payload{endpoint.model,
                        BuildMessages(call.systemPrompt, call.question, call.earlier), stream};
  return http::ClientRequest{
      endpoint.url,
      {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + endpoint.key}},
      EncodePayload(payload),
  };
}

}  // namespace

std::string EncodePayload(const Payload& payload) {
  json::Writer writer;
  writer.BeginObject().Key("model").String(payload.Model).Key("messages").BeginArray();
  for (const Message& message : payload.Messages) {
    writer.BeginObject();
    writer.Key("role").String(message.Role).Key("content").String(message.Content);
    writer.EndObject();
  }
  writer.EndArray();
  if (payload.Stream) writer.Key("stream").Bool(true);
  writer.EndObject();
  return writer.Take();
}

ModelEndpoint ReadModelEndpoint() {
  return ModelEndpoint{Env("Secret_Token_Url"), Env("Secret_Token_Key"), Env("Secret_Token_Model")};
}

Result<ModelAnswer> ChatCompletionsClient::Complete(const platform::Context& ctx,
                                                    const ModelCall& call) {
  Result<http::ClientRequest> request = BuildRequest(call, /*stream=*/false);
  if (!request) return std::unexpected(request.error());
  ReplyReader reader(max_answer_bytes_);
  return Exchange(ctx, *request, reader, call.retryAfter);
}

Result<ModelAnswer> ChatCompletionsClient::Stream(const platform::Context& ctx,
                                                  const ModelCall& call, AnswerSink& sink) {
  Result<http::ClientRequest> request = BuildRequest(call, /*stream=*/true);
  if (!request) return std::unexpected(request.error());
  StreamReplyReader reader(sink, max_answer_bytes_);
  return Exchange(ctx, *request, reader, call.retryAfter);
}

Result<std::string> AskLLM(const platform::Context& ctx, std::string_view SystemPrompt,
                           std::string_view UserQuestion, const std::vector<Message>& Data) {
  ChatCompletionsClient client;
  Result<ModelAnswer> answer = client.Complete(ctx, ModelCall{SystemPrompt, UserQuestion, Data});
  if (!answer) return std::unexpected(answer.error());
  return std::move(answer->text);
}

}  // namespace noven
