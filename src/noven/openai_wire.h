// The OpenAI chat-completions protocol as the front door reads it: the
// request body, what it asks of us (the question, the session, the skill),
// and the protocol's error objects.
//
// Only the last user message is read as the question: clients resend the
// whole conversation with every request, but the session's history lives
// in the store, which also holds the summaries of turns the client may
// still be resending in full.
#ifndef NOVEN_OPENAI_WIRE_H_
#define NOVEN_OPENAI_WIRE_H_

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "noven/ask_service.h"
#include "noven/ask_wire.h"
#include "noven/model.h"
#include "noven/skill_catalog.h"
#include "platform/http/message.h"

namespace noven {

// A client resends the whole conversation with each request, so a long
// chat outgrows the ask's 64 KiB long before its question does.
inline constexpr std::size_t ChatBodyLimitBytes = 1024 * 1024;

// The model every skill hides behind: "noven" is the default skill,
// "noven/<skill>" any other.
inline constexpr std::string_view FrontDoorModel = "noven";

// One message of the request, reduced to what the front door reads.
struct ChatMessage {
  std::string role;
  std::string text;  // a string content, or its "text" parts joined by line feeds
};

// The fields of a chat-completions request the front door uses; every
// other field is ignored.
struct ChatRequest {
  std::string model;
  std::vector<ChatMessage> messages;
  std::string metadataSession;  // "metadata"."session_id"
  std::string user;
  bool stream = false;
  bool includeUsage = false;  // "stream_options"."include_usage"
  std::int64_t n = 1;
};

// Reads the body only as far as its first JSON value needs, and never more
// than ChatBodyLimitBytes (plus one byte to tell "at the limit" from
// "over").
DecodeOutcome DecodeChatRequest(platform::http::BodyReader& body, ChatRequest& req);

// A refusal or failure in the protocol's terms.
struct ChatError {
  unsigned status = 500;
  std::string_view type;  // "invalid_request_error" or "server_error"
  std::string_view code;
  std::string param;  // the request field at fault; empty: none
  std::string message;
};

// What the request asks for once it has passed every check.
struct ChatAsk {
  AskRequest ask;     // the session, the question, and the skill ("" for the default)
  std::string model;  // as the client named it, echoed in every reply
  bool stream = false;
  bool includeUsage = false;
};

// Checks the request and finds its session and skill. The session is the
// first of `sessionHeader` (X-Noven-Session), "metadata"."session_id" and
// "user" that is given, made into a session id by SessionKeyFor.
std::expected<ChatAsk, ChatError> ResolveChatAsk(const ChatRequest& req,
                                                 std::optional<std::string_view> sessionHeader,
                                                 const SkillCatalog& skills);

// {"error":{"message":...,"type":...,"param":...|null,"code":...}}
std::string EncodeChatError(const ChatError& error);

// The errors of requests that never reach the checks above.
ChatError BodyTooLarge();
ChatError BodyUndecodable();
ChatError MethodNotAllowed();
ChatError WrongApiKey();
ChatError OriginRefused();

// The error that answers a failed ask.
ChatError ChatErrorFor(AskFailure failure);

}  // namespace noven

#endif  // NOVEN_OPENAI_WIRE_H_
