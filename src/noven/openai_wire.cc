/*
 * Turns a chat-completions request into the service's own ask, and makes the protocol's error
 * objects. DecodeChatRequest reads the body through a tree of sinks that write straight into a
 * ChatRequest; ResolveChatAsk then checks those fields and works out the session key and the
 * skill. The first check that fails decides the error, so the order of the checks is part of what
 * clients see. Errors travel as ChatError values that carry their HTTP status, and become JSON
 * only in EncodeChatError.
 */
#include "noven/openai_wire.h"

#include <utility>

#include "noven/chat_reply.h"
#include "noven/session_key.h"
#include "platform/json_writer.h"

namespace noven {

namespace {

using platform::Ok;
using platform::Status;
namespace json = platform::json;

// The error types: in this file the first goes with the 4xx statuses and the second with the 5xx
// ones.
constexpr std::string_view kInvalidRequest = "invalid_request_error";
constexpr std::string_view kServerError = "server_error";

// Takes a JSON true or false into `target`, which must outlive the sink. The target is untouched
// until a value comes, so a key the body leaves out keeps its default.
class BoolSink final : public json::Sink {
 public:
  explicit BoolSink(bool* target) : target_(target) {}
  Status OnBool(bool value) override {
    *target_ = value;
    return Ok();
  }

 protected:
  std::string_view what() const override { return "bool"; }

 private:
  bool* target_;
};

// Binds messages[].{role,content}; a content may be as long as the body.
class ChatMessageBinding {
 public:
  // The content is bounded by the body's limit rather than QuestionLimitBytes, because clients
  // send their whole history along; ResolveChatAsk holds only the last user message to the shorter
  // limit.
  explicit ChatMessageBinding(ChatMessage* message)
      : role_(&message->role),
        content_(&message->text, ChatBodyLimitBytes),
        object_({{"role", &role_}, {"content", &content_}}) {}
  // Not copyable because the object sink holds the addresses of the members beside it; a copy's
  // would still point into the original.
  ChatMessageBinding(const ChatMessageBinding&) = delete;
  ChatMessageBinding& operator=(const ChatMessageBinding&) = delete;

  json::Sink* sink() { return &object_; }

 private:
  json::StringSink role_;
  ContentSink content_;
  json::ObjectSink object_;
};

// Maps the request's keys to sinks; the nested "metadata" and "stream_options" each give one
// field, which lands flat in ChatRequest. `req` must outlive the binding.
class ChatRequestBinding {
 public:
  explicit ChatRequestBinding(ChatRequest* req)
      : model_(&req->model),
        messages_(&req->messages),
        metadataSession_(&req->metadataSession),
        metadata_({{"session_id", &metadataSession_}}),
        user_(&req->user),
        stream_(&req->stream),
        includeUsage_(&req->includeUsage),
        streamOptions_({{"include_usage", &includeUsage_}}),
        n_(&req->n),
        object_({{"model", &model_},
                 {"messages", &messages_},
                 {"metadata", &metadata_},
                 {"user", &user_},
                 {"stream", &stream_},
                 {"stream_options", &streamOptions_},
                 {"n", &n_}}) {}
  ChatRequestBinding(const ChatRequestBinding&) = delete;
  ChatRequestBinding& operator=(const ChatRequestBinding&) = delete;

  json::Sink& sink() { return object_; }

 private:
  json::StringSink model_;
  json::ListSink<ChatMessage, ChatMessageBinding> messages_;
  json::StringSink metadataSession_;
  json::ObjectSink metadata_;
  json::StringSink user_;
  BoolSink stream_;
  BoolSink includeUsage_;
  json::ObjectSink streamOptions_;
  json::CountSink n_;
  // Declared last, so the sinks it points to are built before it and destroyed after it.
  json::ObjectSink object_;
};

// A 400 that blames one field of the request, named by `param`.
ChatError Invalid(std::string param, std::string message) {
  return {400, kInvalidRequest, "invalid_value", std::move(param), std::move(message)};
}

// Searches from the end: for user "a", assistant "b", user "c" it gives "c", and a trailing
// assistant message would not change that. The pointer leads into `messages`; it is null when no
// message has the role "user".
const ChatMessage* LastUserMessage(const std::vector<ChatMessage>& messages) {
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == "user") return &*it;
  }
  return nullptr;
}

// The first session value the client gave; an empty one counts as none.
std::string_view GivenSession(const ChatRequest& req,
                              std::optional<std::string_view> sessionHeader) {
  // The header goes first, then metadata.session_id, then user: with an empty header, metadata
  // "s1" and user "u7", the session is "s1". The view points into the header or `req`, and is
  // empty when none of the three was given.
  if (sessionHeader && !sessionHeader->empty()) return *sessionHeader;
  if (!req.metadataSession.empty()) return req.metadataSession;
  return req.user;
}

// The skill the model names: "" for the default one.
std::expected<std::string, ChatError> SkillOf(std::string_view model, const SkillCatalog& skills) {
  if (model.empty()) {
    return std::unexpected(Invalid("model", "model is required: \"noven\" or \"noven/<skill>\""));
  }
  if (model == FrontDoorModel) return std::string();
  const std::string prefix = std::string(FrontDoorModel) + "/";
  if (model.starts_with(prefix)) {
    // "noven/algebra" looks up "algebra". The ask gets the name from the catalog's entry, and a
    // skill that is not found falls through to the same 404 as a foreign model name.
    if (auto skill = skills.Find(model.substr(prefix.size()))) return skill->name;
  }
  return std::unexpected(ChatError{404, kInvalidRequest, "model_not_found", "model",
                                   "The model \"" + std::string(model) +
                                       "\" does not exist; GET /v1/models lists those there are"});
}

}  // namespace

// Values are written as they are read, so after any outcome but kOk `req` may be half filled and
// must not be used.
DecodeOutcome DecodeChatRequest(platform::http::BodyReader& body, ChatRequest& req) {
  ChatRequestBinding binding(&req);
  return DecodeBoundedBody(body, binding.sink(), ChatBodyLimitBytes);
}

std::expected<ChatAsk, ChatError> ResolveChatAsk(const ChatRequest& req,
                                                 std::optional<std::string_view> sessionHeader,
                                                 const SkillCatalog& skills) {
  // Refused rather than ignored, since the replies hold a single choice with index 0 and a client
  // that asked for two would miss one.
  if (req.n != 1) return std::unexpected(Invalid("n", "only one choice is made: n must be 1"));
  const ChatMessage* question = LastUserMessage(req.messages);
  if (question == nullptr || question->text.empty()) {
    return std::unexpected(Invalid("messages", "the last user message must have text"));
  }
  // Counts bytes, not characters, so text outside ASCII reaches the limit sooner; a question of
  // exactly the limit passes.
  if (question->text.size() > QuestionLimitBytes) {
    return std::unexpected(Invalid("messages", "the last user message is longer than " +
                                                   std::to_string(QuestionLimitBytes) + " bytes"));
  }
  const std::string_view given = GivenSession(req, sessionHeader);
  if (given.empty()) {
    return std::unexpected(
        ChatError{400, kInvalidRequest, "missing_session", "user",
                  "no session: send an X-Noven-Session header, metadata.session_id or user"});
  }
  // The result of SessionKeyFor, not the client's value, becomes the ask's session ID. A failure
  // here is a 500, as the client can do nothing about it.
  platform::Result<std::string> session = SessionKeyFor(given);
  if (!session) {
    return std::unexpected(ChatError{500, kServerError, "internal_error", "",
                                     "the session key could not be computed"});
  }
  // Checked last, so a request with neither a session nor a known model hears about the session
  // first.
  std::expected<std::string, ChatError> skill = SkillOf(req.model, skills);
  if (!skill) return std::unexpected(std::move(skill.error()));
  // Of the client's messages only the question goes on. The model is kept as the client wrote it,
  // for the reply to repeat.
  return ChatAsk{AskRequest{std::move(*session), question->text, std::move(*skill)}, req.model,
                 req.stream, req.includeUsage};
}

// Leaves the status out of the JSON, as it is sent as the HTTP status. In an error chunk, where
// the response is already a 200, "type" and "code" are what tells failures apart.
std::string EncodeChatError(const ChatError& error) {
  json::Writer w;
  w.BeginObject().Key("error").BeginObject();
  w.Key("message").String(error.message);
  w.Key("type").String(error.type);
  w.Key("param");
  error.param.empty() ? w.Null() : w.String(error.param);
  w.Key("code").String(error.code);
  w.EndObject().EndObject();
  return w.Take();
}

ChatError BodyTooLarge() {
  return {413, kInvalidRequest, "request_too_large", "",
          "the request body is larger than " + std::to_string(ChatBodyLimitBytes) + " bytes"};
}

ChatError BodyUndecodable() {
  return {400, kInvalidRequest, "invalid_value", "",
          "the body is not a chat-completions request in JSON"};
}

ChatError MethodNotAllowed() {
  return {405, kInvalidRequest, "method_not_allowed", "", "this method is not allowed here"};
}

// FrontDoorRules hands the guard only this error's JSON, so changing the status here does not
// change the one the guard answers with.
ChatError WrongApiKey() {
  return {401, kInvalidRequest, "invalid_api_key", "",
          "a valid API key is needed: the service's token, sent as the bearer key"};
}

ChatError OriginRefused() {
  return {403, kInvalidRequest, "forbidden", "", "this origin may not call the service"};
}

// Has no default case, so compilers that warn about unhandled enum values point out a failure
// added later; without a case of its own it would get the 502 below.
ChatError ChatErrorFor(AskFailure failure) {
  switch (failure) {
    case AskFailure::kPrompt:
      return {500, kServerError, "internal_error", "", "the tutoring prompt could not be built"};
    case AskFailure::kBusy:
      return {503, kServerError, "busy", "", "too many questions at once, try again shortly"};
    case AskFailure::kContext:
      return {500, kServerError, "internal_error", "", "the session's history could not be read"};
    case AskFailure::kTimeout:
      return {504, kServerError, "timeout", "", "the model did not answer in time"};
    // A client that left reads nothing; what is written is the upstream
    // failure's, as on the ask's own routes.
    case AskFailure::kCancelled:
    case AskFailure::kUpstream:
      break;
  }
  return {502, kServerError, "upstream_error", "", "the model endpoint failed to answer"};
}

}  // namespace noven
