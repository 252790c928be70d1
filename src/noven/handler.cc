/*
 * Serves the health probe and the ask route, and checks ask requests before work is spent on them.
 * An ask is decoded, validated, given a prompt and context, then sent to the model, and the first
 * failing step writes its reply and ends the request. HandleAsk saves the exchange only once an
 * answer exists. Content-Type is set at the top of both handlers, because Reply sends the status
 * and body at once.
 */
#include "noven/handler.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "noven/client.h"
#include "noven/context.h"
#include "noven/prompt.h"
#include "platform/console.h"
#include "platform/json_reader.h"
#include "platform/json_writer.h"

namespace noven {

namespace {

using platform::Fail;
using platform::Result;
using platform::Status;
using platform::http::Request;
using platform::http::ResponseWriter;

constexpr std::size_t kBodyLimitBytes = 64 * 1024;
constexpr std::size_t kSessionIDMaxBytes = 256;
constexpr std::size_t kQuestionMaxBytes = 8192;
constexpr std::string_view kDefaultSkill = "code_learn";
constexpr auto kAskDeadline = std::chrono::seconds(125);
const std::string kEventLogPath = "data/noven.log";

constexpr std::string_view kMethodNotAllowed = R"({"error":"The method not allowed"})";
constexpr std::string_view kHealthy = R"({"status":"ok"})";
constexpr std::string_view kPayloadTooLarge =
    R"({"status":"error","error_code":"payload_too_large","message":"request body limit is 64kb"})";
constexpr std::string_view kInvalidJson =
    R"({"status":"error","error_code":"invalid_request","message":"invalid json format"})";
constexpr std::string_view kInvalidRequestHead =
    R"({"status":"error","error_code":"invalid_request","error":")";
constexpr std::string_view kInvalidRequestTail = R"("})";
constexpr std::string_view kPromptFailed =
    R"({"status":"error","error_code":"internal_error","message":"failed to build system prompt"})";
constexpr std::string_view kContextFailed =
    R"({"status":"error","error_code":"internal_error","message":"failed to build the context"})";
constexpr std::string_view kUpstreamTimeout =
    R"({"status":"error","error_code":"llm_timeout","message":"upstream model time out"})";
constexpr std::string_view kUpstreamFailed =
    R"({"status":"error","error_code":"upstream_error","message":"failed to request upstream model"})";

void Reply(ResponseWriter& w, unsigned status, std::string_view body) {
  w.WriteHeader(status);
  w.Write(body);
}

// HandleAsk answers kTooLarge with 413 and kInvalid with 400. A failed read of the body counts as
// kInvalid too.
enum class DecodeOutcome { kOk, kTooLarge, kInvalid };

// Reads the body only as far as its first JSON value needs, and never more
// than the limit: a value still open after kBodyLimitBytes with more bytes
// waiting is too large, whatever comes after.
DecodeOutcome DecodeAskRequest(platform::http::BodyReader& body, AskRequest& req) {
  // The decoder works through this binding's sink, so the binding is declared first and outlives
  // it.
  AskRequestBinding binding(&req);
  platform::json::FirstValueDecoder decoder(binding.sink());
  char buffer[4096];
  std::size_t consumed = 0;
  while (!decoder.Done()) {
    // One byte past the limit tells "exactly at the limit" from "over it".
    std::size_t room = kBodyLimitBytes + 1 - consumed;
    // With 65536 bytes consumed, room is 1: a further byte proves the body longer, while a read of
    // 0 means it ended exactly at the limit. Room cannot reach 0, since the loop returns once
    // consumed passes the limit with the value still open.
    Result<std::size_t> n = body.Read(buffer, std::min(sizeof buffer, room));
    if (!n) return DecodeOutcome::kInvalid;
    if (*n == 0) return decoder.Finish() ? DecodeOutcome::kOk : DecodeOutcome::kInvalid;

    // The probe byte past the limit is counted but not fed: at 65536 consumed, usable is 0.
    std::size_t usable = std::min(*n, kBodyLimitBytes - consumed);
    if (usable > 0) {
      Result<std::size_t> fed = decoder.Feed(std::string_view(buffer, usable));
      if (!fed) return DecodeOutcome::kInvalid;
    }
    consumed += *n;
    // Done is tested first, so a value that closes within the limit is accepted even when more
    // bytes follow it.
    if (!decoder.Done() && consumed > kBodyLimitBytes) return DecodeOutcome::kTooLarge;
  }
  return DecodeOutcome::kOk;
}

// Empty fields are left out, so a success carries no error_code or message key, and an empty
// answer yields no answer key at all.
std::string EncodeAskResponse(const AskResponse& resp) {
  platform::json::Writer w;
  w.BeginObject().Key("status").String(resp.Status);
  if (!resp.SessionID.empty()) w.Key("session_id").String(resp.SessionID);
  if (!resp.Answer.empty()) w.Key("answer").String(resp.Answer);
  if (!resp.ErrorCode.empty()) w.Key("error_code").String(resp.ErrorCode);
  if (!resp.Message.empty()) w.Key("message").String(resp.Message);
  w.EndObject();
  std::string body = w.Take();
  body.push_back('\n');
  return body;
}

// A failed save does not fail the ask: the learner still gets the answer,
// and the event log says which half of the exchange is missing.
void SaveOrRecord(Database& db, std::string_view sessionID, std::string_view role,
                  std::string_view content) {
  Status saved = SaveMessage(db, sessionID, role, content);
  if (!saved) {
    (void)AppendEventLog(kEventLogPath, "save_message_failed",
                         {"role", role, "err", saved.error().message()});
  }
}

}  // namespace

// An empty string passes, so callers that need a value must test for emptiness themselves.
bool IsSafeName(std::string_view s) {
  // Every byte at or above 0x80 belongs to a character outside the class,
  // so a test of each byte decides the same as a walk over characters.
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

// The order decides which message a request with several faults gets: a 300-byte session id
// containing a space is reported for its characters, not its length. Lengths count bytes, so a
// question of three-byte UTF-8 characters may hold 2730 of them. An empty skill passes because
// HandleAsk fills in the default afterwards.
Status ValidateAskRequest(const AskRequest& req) {
  if (req.SessionID.empty()) return Fail("The sessionid is empty,please enter the sessionid");
  if (req.Question.empty()) return Fail("The questionis empty,please enter question");
  if (!IsSafeName(req.SessionID)) return Fail("The sessionid have illegal chars");
  if (req.SessionID.size() > kSessionIDMaxBytes) return Fail("The sessionid is too long");
  if (req.Question.size() > kQuestionMaxBytes) return Fail("The question is too long");
  if (!req.Skill.empty() && !IsSafeName(req.Skill)) return Fail("The skill have illegal chars");
  return platform::Ok();
}

void PendravaServer::HandleHealthz(ResponseWriter& w, Request& r) const {
  w.SetHeader("Content-Type", "application/json");
  if (r.method == "GET") {
    Reply(w, 200, kHealthy);
  } else {
    Reply(w, 405, kMethodNotAllowed);
  }
}

void PendravaServer::HandleAsk(ResponseWriter& w, Request& r) const {
  w.SetHeader("Content-Type", "application/json");
  if (r.method != "POST") return Reply(w, 405, kMethodNotAllowed);

  AskRequest req;
  switch (DecodeAskRequest(*r.body, req)) {
    case DecodeOutcome::kOk:
      break;
    case DecodeOutcome::kTooLarge:
      // The rest of the body is still unread; on a kept connection those bytes would be taken for
      // the next request.
      w.SetHeader("Connection", "close");
      w.CloseAfterResponse();
      return Reply(w, 413, kPayloadTooLarge);
    case DecodeOutcome::kInvalid:
      return Reply(w, 400, kInvalidJson);
  }

  if (Status valid = ValidateAskRequest(req); !valid) {
    // The validation messages are fixed texts without quotes, backslashes
    // or control characters, so they sit in the body unescaped.
    std::string body;
    body.append(kInvalidRequestHead).append(valid.error().message()).append(kInvalidRequestTail);
    return Reply(w, 400, body);
  }
  if (req.Skill.empty()) req.Skill = kDefaultSkill;

  // The clock starts after the body is read, so a slow upload does not use up the deadline.
  // Building the context and asking the model share the one allowance.
  std::shared_ptr<platform::Context> ctx = platform::Context::WithTimeout(r.context, kAskDeadline);

  Result<std::string> systemPrompt = BuildSystemPrompt(req.Skill);
  if (!systemPrompt) return Reply(w, 500, kPromptFailed);

  Result<std::vector<Message>> contextMsgs =
      BuildModelContext(*ctx, *DB, req.SessionID, *systemPrompt, req.Question);
  if (!contextMsgs) return Reply(w, 500, kContextFailed);

  Result<std::string> answer = AskLLM(*ctx, *systemPrompt, req.Question, *contextMsgs);
  if (!answer) {
    // The context is asked first, because the error alone does not tell a timeout from another
    // failure here; a timeout gets 504 and is not printed.
    if (ctx->DeadlineExceeded()) return Reply(w, 504, kUpstreamTimeout);
    platform::WriteStdout("The AskLLM error:\n" + answer.error().message());
    return Reply(w, 502, kUpstreamFailed);
  }

  // Saved question first, so the stored order follows the conversation. Saving before the model
  // call would leave an unanswered question behind each failed ask.
  SaveOrRecord(*DB, req.SessionID, "user", req.Question);
  SaveOrRecord(*DB, req.SessionID, "assistant", *answer);

  AskResponse resp;
  resp.Status = "ok";
  resp.SessionID = req.SessionID;
  resp.Answer = *answer;
  Reply(w, 200, EncodeAskResponse(resp));
}

}  // namespace noven
