// The ask's wire format, shared by every route that asks: reading and
// checking a request body, and the bytes of each response body.
#ifndef NOVEN_ASK_WIRE_H_
#define NOVEN_ASK_WIRE_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "noven/ask_service.h"
#include "noven/model.h"
#include "platform/error.h"
#include "platform/http/message.h"
#include "platform/json_reader.h"

namespace noven {

// A request body may be at most this long.
inline constexpr std::size_t AskBodyLimitBytes = 64 * 1024;

// A question may be at most this long, whichever route brings it.
inline constexpr std::size_t QuestionLimitBytes = 8192;

// Binds an ask request's fields to their JSON keys for the decoder.
class AskRequestBinding {
 public:
  explicit AskRequestBinding(AskRequest* req)
      : session_(&req->SessionID),
        question_(&req->Question),
        skill_(&req->Skill),
        object_({{"session_id", &session_}, {"question", &question_}, {"skill", &skill_}}) {}
  AskRequestBinding(const AskRequestBinding&) = delete;
  AskRequestBinding& operator=(const AskRequestBinding&) = delete;

  platform::json::Sink& sink() { return object_; }

 private:
  platform::json::StringSink session_;
  platform::json::StringSink question_;
  platform::json::StringSink skill_;
  platform::json::ObjectSink object_;
};

enum class DecodeOutcome { kOk, kTooLarge, kInvalid };

// Reads the body only as far as its first JSON value needs, and never more
// than AskBodyLimitBytes (plus one byte to tell "at the limit" from "over").
DecodeOutcome DecodeAskRequest(platform::http::BodyReader& body, AskRequest& req);

// The same for any body and any limit: decodes the body's first JSON value
// into `root`, reading at most `limit` + 1 bytes.
DecodeOutcome DecodeBoundedBody(platform::http::BodyReader& body, platform::json::Sink& root,
                                std::size_t limit);

// Whether every byte of `s` is an ASCII letter, digit, '-' or '_'.
bool IsSafeName(std::string_view s);

// Fails with the first failing check's message.
platform::Status ValidateAskRequest(const AskRequest& req);

// The 200 body, ending in a line feed.
std::string EncodeAskResponse(const AskResponse& resp);

// The fixed bodies of the ask's refusals and failures.
namespace ask_body {
inline constexpr std::string_view kMethodNotAllowed = R"({"error":"The method not allowed"})";
inline constexpr std::string_view kPayloadTooLarge =
    R"({"status":"error","error_code":"payload_too_large","message":"request body limit is 64kb"})";
inline constexpr std::string_view kInvalidJson =
    R"({"status":"error","error_code":"invalid_request","message":"invalid json format"})";
inline constexpr std::string_view kPromptFailed =
    R"({"status":"error","error_code":"internal_error","message":"failed to build system prompt"})";
inline constexpr std::string_view kContextFailed =
    R"({"status":"error","error_code":"internal_error","message":"failed to build the context"})";
inline constexpr std::string_view kUpstreamTimeout =
    R"({"status":"error","error_code":"llm_timeout","message":"upstream model time out"})";
inline constexpr std::string_view kBusy =
    R"({"status":"error","error_code":"busy","message":"too many questions at once, try again shortly"})";
inline constexpr std::string_view kUpstreamFailed =
    R"({"status":"error","error_code":"upstream_error","message":"failed to request upstream model"})";
}  // namespace ask_body

// The body of a validation refusal, naming the failed check.
std::string InvalidRequestBody(std::string_view message);

// The status and body that answer a failed ask.
struct FailureReply {
  unsigned status;
  std::string_view body;
};
FailureReply ReplyFor(AskFailure failure);

}  // namespace noven

#endif  // NOVEN_ASK_WIRE_H_
