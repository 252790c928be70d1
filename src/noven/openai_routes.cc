/*
 * Answers the protocol's two routes by turning a request into an ask, and the ask's answer or
 * failure into the protocol's JSON. A chat request passes the method check and ReadChatAsk, then
 * goes to AnswerWhole or AnswerStreamed, which both run it through RunNotedAsk. A step that
 * refuses writes the response itself and its caller just returns, so no second status follows. In
 * a stream the first piece settles the status: a failure before it is a plain error reply, one
 * after it an error chunk.
 */
#include "noven/openai_routes.h"

#include <optional>
#include <utility>

#include "noven/ask_run.h"
#include "noven/openai_reply.h"
#include "noven/openai_stream.h"
#include "noven/request_notes.h"
#include "noven/openai_wire.h"

namespace noven {

namespace {

using platform::http::Request;
using platform::http::ResponseWriter;

// Also spelled out in FrontDoorRules' allowed headers; the two must change together, or browsers'
// preflights will not allow the header.
constexpr std::string_view kSessionHeader = "X-Noven-Session";

// Writes the status first, so headers such as Retry-After must be set before this call.
void ReplyError(ResponseWriter& w, const ChatError& error) {
  w.WriteHeader(error.status);
  w.Write(EncodeChatError(error));
}

// A busy endpoint's wait, passed on so that SDKs that retry honour it.
void PassRetryAfter(ResponseWriter& w, const AskError& failure) {
  if (!failure.retryAfter.empty()) w.SetHeader("Retry-After", failure.retryAfter);
}

// Reads and checks the body; on a refusal, writes it and gives nothing.
std::optional<ChatAsk> ReadChatAsk(ResponseWriter& w, Request& r, const SkillCatalog& skills) {
  ChatRequest req;
  switch (DecodeChatRequest(*r.body, req)) {
    case DecodeOutcome::kOk:
      break;
    case DecodeOutcome::kTooLarge:
      // The rest of the body is not read, so the connection cannot be kept.
      w.SetHeader("Connection", "close");
      w.CloseAfterResponse();
      ReplyError(w, BodyTooLarge());
      return std::nullopt;
    case DecodeOutcome::kInvalid:
      ReplyError(w, BodyUndecodable());
      return std::nullopt;
  }
  // The header is passed beside the body because its session wins over those the body names.
  std::expected<ChatAsk, ChatError> ask = ResolveChatAsk(req, r.Header(kSessionHeader), skills);
  if (!ask) {
    ReplyError(w, ask.error());
    return std::nullopt;
  }
  return std::move(*ask);
}

void AnswerWhole(const AskService& asker, ResponseWriter& w, Request& r, const ChatAsk& ask) {
  // Made before the ask runs, so "created" tells when the ask began, not when the answer was
  // ready.
  const CompletionHead head = NewCompletionHead(ask.model);
  AskResult answer = RunNotedAsk(asker, r, ask.ask);
  if (!answer) {
    PassRetryAfter(w, answer.error());
    return ReplyError(w, ChatErrorFor(answer.error().kind));
  }
  w.WriteHeader(200);
  w.Write(EncodeCompletion(head, *answer));
}

// The answer is stored only once its "[DONE]" went out (ChunkStream's
// Deliver), so a client that left before it keeps no half-seen turn.
void AnswerStreamed(const AskService& asker, ResponseWriter& w, Request& r, const ChatAsk& ask) {
  ChunkStream chunks(w, NewCompletionHead(ask.model), ask.includeUsage);
  AskResult answer = RunNotedAsk(asker, r, ask.ask, &chunks);
  if (answer) return;
  const ChatError error = ChatErrorFor(answer.error().kind);
  // An ask cancelled before its first piece lands here too, and gets the same 502 as an upstream
  // failure.
  if (!chunks.started()) {
    PassRetryAfter(w, answer.error());
    return ReplyError(w, error);
  }
  // Nobody is left to read an error chunk.
  if (answer.error().kind == AskFailure::kCancelled) return;
  // The response already went out as 200, so the failure's own status, such as 504 for a timeout,
  // is noted apart from it.
  NoteStreamFailed(*r.context, error.status);
  chunks.Fail(error);
}

}  // namespace

void FrontDoor::HandleChatCompletions(ResponseWriter& w, Request& r) const {
  // Holds for errors and whole answers; a stream sets text/event-stream instead when it starts.
  w.SetHeader("Content-Type", "application/json");
  if (r.method != "POST") return ReplyError(w, MethodNotAllowed());
  std::optional<ChatAsk> ask = ReadChatAsk(w, r, *Skills);
  if (!ask) return;
  if (ask->stream) return AnswerStreamed(*Asker, w, r, *ask);
  AnswerWhole(*Asker, w, r, *ask);
}

void FrontDoor::HandleModels(ResponseWriter& w, Request& r) const {
  w.SetHeader("Content-Type", "application/json");
  if (r.method != "GET") return ReplyError(w, MethodNotAllowed());
  platform::Result<std::vector<SkillEntry>> skills = Skills->List();
  if (!skills) {
    return ReplyError(
        w, ChatError{500, "server_error", "internal_error", "", "the skills could not be listed"});
  }
  // Stays 0, the start of Unix time, when no listed skill has the default's name.
  std::int64_t defaultCreated = 0;
  for (const SkillEntry& skill : *skills) {
    if (skill.name == DefaultSkill) defaultCreated = skill.modifiedUnix;
  }
  w.WriteHeader(200);
  w.Write(EncodeModelList(*skills, defaultCreated));
}

platform::http::AccessRules FrontDoorRules(std::string token, std::vector<std::string> origins) {
  return platform::http::AccessRules{
      .token = std::move(token),
      .allowed_origins = std::move(origins),
      .allowed_methods = "GET, POST",
      .allowed_headers = "Content-Type, Authorization, X-Noven-Session",
      .unauthorized_body = EncodeChatError(WrongApiKey()),
      .forbidden_body = EncodeChatError(OriginRefused()),
  };
}

// The handlers keep a reference to `door`, so it must live as long as `router` can serve a
// request.
void RegisterFrontDoor(platform::http::Router& router, const FrontDoor& door,
                       const platform::http::AccessGuard* guard) {
  auto guarded = [guard](platform::http::Handler handler) {
    return guard != nullptr ? guard->Guard(std::move(handler)) : handler;
  };
  router.Handle("/v1/chat/completions",
                guarded([&door](auto& w, auto& r) { door.HandleChatCompletions(w, r); }));
  router.Handle("/v1/models", guarded([&door](auto& w, auto& r) { door.HandleModels(w, r); }));
}

}  // namespace noven
