#include "noven/ask_wire.h"

#include <algorithm>

#include "platform/json_writer.h"

namespace noven {

namespace {

constexpr std::size_t kSessionIDMaxBytes = 256;

}  // namespace

DecodeOutcome DecodeAskRequest(platform::http::BodyReader& body, AskRequest& req) {
  AskRequestBinding binding(&req);
  return DecodeBoundedBody(body, binding.sink(), AskBodyLimitBytes);
}

// A value still open after `limit` bytes with more bytes waiting is too
// large, whatever comes after.
DecodeOutcome DecodeBoundedBody(platform::http::BodyReader& body, platform::json::Sink& root,
                                std::size_t limit) {
  platform::json::FirstValueDecoder decoder(root);
  char buffer[4096];
  std::size_t consumed = 0;
  while (!decoder.Done()) {
    // One byte past the limit tells "exactly at the limit" from "over it".
    std::size_t room = limit + 1 - consumed;
    platform::Result<std::size_t> n = body.Read(buffer, std::min(sizeof buffer, room));
    if (!n) return DecodeOutcome::kInvalid;
    if (*n == 0) return decoder.Finish() ? DecodeOutcome::kOk : DecodeOutcome::kInvalid;

    std::size_t usable = std::min(*n, limit - consumed);
    if (usable > 0) {
      platform::Result<std::size_t> fed = decoder.Feed(std::string_view(buffer, usable));
      if (!fed) return DecodeOutcome::kInvalid;
    }
    consumed += *n;
    if (!decoder.Done() && consumed > limit) return DecodeOutcome::kTooLarge;
  }
  return DecodeOutcome::kOk;
}

bool IsSafeName(std::string_view s) {
  // Every byte at or above 0x80 belongs to a character outside the class,
  // so a test of each byte decides the same as a walk over characters.
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

platform::Status ValidateAskRequest(const AskRequest& req) {
  using platform::Fail;
  if (req.SessionID.empty()) return Fail("The sessionid is empty,please enter the sessionid");
  if (req.Question.empty()) return Fail("The questionis empty,please enter question");
  if (!IsSafeName(req.SessionID)) return Fail("The sessionid have illegal chars");
  if (req.SessionID.size() > kSessionIDMaxBytes) return Fail("The sessionid is too long");
  if (req.Question.size() > QuestionLimitBytes) return Fail("The question is too long");
  if (!req.Skill.empty() && !IsSafeName(req.Skill)) return Fail("The skill have illegal chars");
  return platform::Ok();
}

std::string EncodeAskResponse(const AskResponse& resp) {
  platform::json::Writer w;
  w.BeginObject().Key("status").String(resp.Status);
  if (!resp.SessionID.empty()) w.Key("session_id").String(resp.SessionID);
  if (!resp.Answer.empty()) w.Key("answer").String(resp.Answer);
  w.EndObject();
  std::string body = w.Take();
  body.push_back('\n');
  return body;
}

std::string InvalidRequestBody(std::string_view message) {
  // The validation messages are fixed texts without quotes, backslashes or
  // control characters, so they sit in the body unescaped. The key is
  // "error", not "message", unlike every other failure body: clients match
  // on it.
  std::string body = R"({"status":"error","error_code":"invalid_request","error":")";
  body.append(message).append(R"("})");
  return body;
}

FailureReply ReplyFor(AskFailure failure) {
  switch (failure) {
    case AskFailure::kPrompt:
      return {500, ask_body::kPromptFailed};
    case AskFailure::kBusy:
      return {503, ask_body::kBusy};
    case AskFailure::kContext:
      return {500, ask_body::kContextFailed};
    case AskFailure::kTimeout:
      return {504, ask_body::kUpstreamTimeout};
    // A learner who left reads nothing; should their side still take bytes
    // (a half-closed socket), they are the upstream failure's, as they
    // always were.
    case AskFailure::kCancelled:
    case AskFailure::kUpstream:
      break;
  }
  return {502, ask_body::kUpstreamFailed};
}

}  // namespace noven
