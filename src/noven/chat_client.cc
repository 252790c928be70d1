/*
 * Turns a ModelCall into HTTP posts to the endpoint named in the environment, and the reply into a
 * ModelAnswer or an error. Complete and Stream both lead to Call, which builds the message list,
 * posts it through Send and may post it once more with its turns joined. Conclude picks the result
 * of each post, and Report hands the last attempt's refusal details back through the ModelCall's
 * pointers. The URLs found to need joining are state shared between calls, kept under mu_.
 */
#include "noven/chat_client.h"

#include <cstdlib>
#include <optional>
#include <utility>

#include "noven/reply_reader.h"
#include "noven/request_log.h"
#include "noven/role_order.h"
#include "noven/upstream_refusal.h"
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

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::vector<Message> BuildMessages(std::string_view system_prompt, std::string_view question,
                                   const std::vector<Message>& earlier) {
  std::vector<Message> messages;
  // Two more than the earlier turns: four of them make six messages, the system prompt first and
  // the question last.
  messages.reserve(earlier.size() + 2);
  messages.push_back(Message{"system", std::string(system_prompt)});
  messages.insert(messages.end(), earlier.begin(), earlier.end());
  messages.push_back(Message{"user", std::string(question)});
  return messages;
}

// One request and what came of it.
struct Attempt {
  Result<ModelAnswer> answer;
  long status = 0;  // 0 when no status arrived
  std::string refusedBody;
  std::string retryAfter;
};

// Judges in a fixed order, status, then post error, then decoding, so the first that applies names
// the failure.
Result<ModelAnswer> Conclude(const std::expected<void, http::PostError>& posted,
                             ReplyReader& reader) {
  // A refusal is told by its status, however its body went.
  if (reader.status() != 0 && reader.status() != 200) {
    return Fail("API request failed with status code: " + std::to_string(reader.status()));
  }
  // A post error counts only while the reply is incomplete: a connection that breaks after the
  // whole reply arrived still yields its answer.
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
  if (Status finished = reader.FinishDecoding(); !finished) {
    return Fail("The decoder isn't decoder,detail: " + finished.error().message());
  }
  return reader.Answer();
}

Attempt Send(const platform::Context& ctx, const ModelEndpoint& endpoint,
             std::vector<Message> messages, AnswerSink* sink, const ChatClientSettings& settings) {
  // The sink alone decides the mode: it sets the payload's stream flag and which reply forms the
  // reader expects.
  const bool stream = sink != nullptr;
  const http::ClientRequest request{
      endpoint.url,
      {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + endpoint.key}},
      EncodePayload(Payload{endpoint.model, std::move(messages), stream, settings.streamUsage}),
  };
  ReplyReader reader(stream ? ReplyReader::Expect::kEventsOrWhole : ReplyReader::Expect::kWhole,
                     sink, settings.maxAnswerBytes);
  auto posted = http::Post(ctx, request, reader);
  Result<ModelAnswer> answer = Conclude(posted, reader);
  return Attempt{std::move(answer), reader.status(), reader.refusedBody(), reader.retryAfter()};
}

// The statuses with which strict servers refuse turns out of order: vLLM
// and DeepSeek answer 400, llama.cpp's template error 500, and some
// validating proxies 422.
bool MayBeRoleOrderRefusal(long status) { return status == 400 || status == 422 || status == 500; }

void Report(const ModelCall& call, const Attempt& attempt, const std::vector<Message>& sent,
            const ModelEndpoint& endpoint) {
  const bool busy = attempt.status == 429 || attempt.status == 503;
  // Only a 429 or 503 passes its wait on, and an empty value leaves the caller's string untouched.
  if (busy && call.retryAfter != nullptr && !attempt.retryAfter.empty()) {
    *call.retryAfter = attempt.retryAfter;
  }
  // With status 0 there was no refusal to describe, so the caller's struct stays as it was.
  if (call.refusal != nullptr && attempt.status != 0 && attempt.status != 200) {
    *call.refusal = UpstreamRefusal{attempt.status,
                                    RefusalReason(attempt.refusedBody, endpoint.key),
                                    RoleSequence(sent)};
  }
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
  // IncludeUsage without Stream adds nothing, so a plain request carries just the model and the
  // messages.
  if (payload.Stream && payload.IncludeUsage) {
    writer.Key("stream_options").BeginObject().Key("include_usage").Bool(true).EndObject();
  }
  writer.EndObject();
  return writer.Take();
}

ModelEndpoint ReadModelEndpoint() {
  return ModelEndpoint{Env("Secret_Token_Url"), Env("Secret_Token_Key"), Env("Secret_Token_Model")};
}

Result<ModelAnswer> ChatCompletionsClient::Complete(const platform::Context& ctx,
                                                    const ModelCall& call) {
  return Call(ctx, call, nullptr);
}

Result<ModelAnswer> ChatCompletionsClient::Stream(const platform::Context& ctx,
                                                  const ModelCall& call, AnswerSink& sink) {
  return Call(ctx, call, &sink);
}

Result<ModelAnswer> ChatCompletionsClient::Call(const platform::Context& ctx,
                                                const ModelCall& call, AnswerSink* sink) {
  // Read afresh on each call, so a changed variable takes effect from the next one, while both
  // sends below use this same copy.
  const ModelEndpoint endpoint = ReadModelEndpoint();
  if (endpoint.key.empty() || endpoint.url.empty()) {
    return Fail("The Secret_Token_Key or Secret_Token_Url is not find in enviroment");
  }
  const std::vector<Message> messages =
      BuildMessages(call.systemPrompt, call.question, call.earlier);
  const std::vector<Message> joined = JoinRoles(messages);
  const bool outOfOrder = joined != messages;
  // Joins before the first send only if joining changes the list and either the setting asks for
  // it or this URL was learned earlier; otherwise the turns go out as built.
  const bool joinNow = outOfOrder && (settings_.joinRoles || JoinsFor(endpoint.url));
  const std::vector<Message>* sent = joinNow ? &joined : &messages;
  Attempt attempt = Send(ctx, endpoint, *sent, sink, settings_);

  if (outOfOrder && !joinNow && MayBeRoleOrderRefusal(attempt.status)) {
    const Attempt refused = std::move(attempt);
    // Report must describe what the second send carried, so sent moves along with attempt. A 422
    // followed by a 500 returns the 500's error; a 422 followed by an answer returns that answer.
    sent = &joined;
    attempt = Send(ctx, endpoint, joined, sink, settings_);
    // Only a resend that worked shows that the order was the trouble.
    if (attempt.answer && StartJoining(endpoint.url)) {
      WriteLogLine("WARN",
                   "the model endpoint refused turns that do not alternate; joining them from now on",
                   {"upstream_status", static_cast<std::int64_t>(refused.status), "upstream_error",
                    RefusalReason(refused.refusedBody, endpoint.key), "roles",
                    RoleSequence(messages)});
    }
  }
  Report(call, attempt, *sent, endpoint);
  return std::move(attempt.answer);
}

bool ChatCompletionsClient::JoinsFor(const std::string& url) const {
  std::lock_guard lock(mu_);
  return joined_urls_.contains(url);
}

bool ChatCompletionsClient::StartJoining(const std::string& url) {
  std::lock_guard lock(mu_);
  // insert gives true only to the first caller for a URL, so threads that learn it at the same
  // moment log the warning once.
  return joined_urls_.insert(url).second;
}

// A one-shot form of Complete for callers that want just the text; an error passes through
// unchanged.
Result<std::string> AskLLM(const platform::Context& ctx, std::string_view SystemPrompt,
                           std::string_view UserQuestion, const std::vector<Message>& Data) {
  ChatCompletionsClient client;
  Result<ModelAnswer> answer = client.Complete(ctx, ModelCall{SystemPrompt, UserQuestion, Data});
  if (!answer) return std::unexpected(answer.error());
  return std::move(answer->text);
}

}  // namespace noven
