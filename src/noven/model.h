// The records that travel between the parts of the service.
#ifndef NOVEN_MODEL_H_
#define NOVEN_MODEL_H_

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace noven {

// One chat message; roles in use are "system", "user" and "assistant".
struct Message {
  std::string Role;
  std::string Content;

  bool operator==(const Message&) const = default;
};

// One row of a session's history as read back.
struct StoredMessage {
  std::int64_t ID = 0;
  std::string Role;
  std::string Content;

  bool operator==(const StoredMessage&) const = default;
};

// One row of a session's history as a reader of the session sees it.
// CreatedAt is UTC in ISO 8601 ("2026-12-16T07:15:02Z").
struct HistoryEntry {
  std::int64_t ID = 0;
  std::string Role;
  std::string Content;
  std::string CreatedAt;

  bool operator==(const HistoryEntry&) const = default;
};

// A session's summary as read back. SummaryText is empty exactly when the
// session has none; UntilID is the ID of the newest message it covers.
struct SessionSummary {
  std::string SessionID;
  std::string SummaryText;
  std::int64_t UntilID = 0;

  bool operator==(const SessionSummary&) const = default;
};

// The body of an ask request.
struct AskRequest {
  std::string SessionID;  // "session_id"
  std::string Question;   // "question"
  std::string Skill;      // "skill"
};

// The body of a successful ask; empty texts other than Status are left out.
// Failures have fixed bodies of their own (ask_wire.h).
struct AskResponse {
  std::string Status;     // "status"
  std::string SessionID;  // "session_id"
  std::string Answer;     // "answer"
};

// The body sent to the chat-completions endpoint.
struct Payload {
  std::string Model;              // "model"
  std::vector<Message> Messages;  // "messages"
  bool Stream = false;            // "stream", written only when set
  // "stream_options":{"include_usage":true}, written only with Stream: asks
  // for a last piece that tells what the call cost.
  bool IncludeUsage = false;
};

// The part of a chat-completions reply the service reads. A streamed
// reply's pieces carry "delta" where a whole reply carries "message"; both
// land in Message.
struct Choice {
  ::noven::Message Message;  // "message" or "delta"
  std::string Refusal;       // "message"."refusal": why the model would not answer
  std::string FinishReason;  // "finish_reason"
};

// What the endpoint says it spent on a call ("usage"), in tokens.
struct Usage {
  std::int64_t PromptTokens = 0;      // "prompt_tokens"
  std::int64_t CompletionTokens = 0;  // "completion_tokens"
  std::int64_t TotalTokens = 0;       // "total_tokens"

  bool operator==(const Usage&) const = default;
};

// A top-level "error" in a reply or in one piece of a stream: whatever
// else the reply holds, the call failed.
struct ApiError {
  bool Present = false;
  std::string Message;  // "message", or the text when "error" is a string
};

struct ApiResponse {
  std::vector<Choice> Choices;  // "choices"
  std::optional<::noven::Usage> Usage;  // "usage"
  ApiError Error;               // "error"
};

}  // namespace noven

#endif  // NOVEN_MODEL_H_
