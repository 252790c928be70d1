#include "noven/routes.h"

#include <string>

#include "noven/ask_wire.h"
#include "platform/console.h"

namespace noven {

namespace {

using platform::http::Request;
using platform::http::ResponseWriter;

constexpr std::string_view kHealthy = R"({"status":"ok"})";

void Reply(ResponseWriter& w, unsigned status, std::string_view body) {
  w.WriteHeader(status);
  w.Write(body);
}

}  // namespace

void PendravaServer::HandleHealthz(ResponseWriter& w, Request& r) const {
  w.SetHeader("Content-Type", "application/json");
  if (r.method == "GET") {
    Reply(w, 200, kHealthy);
  } else {
    Reply(w, 405, ask_body::kMethodNotAllowed);
  }
}

void PendravaServer::HandleAsk(ResponseWriter& w, Request& r) const {
  w.SetHeader("Content-Type", "application/json");
  if (r.method != "POST") return Reply(w, 405, ask_body::kMethodNotAllowed);

  AskRequest req;
  switch (DecodeAskRequest(*r.body, req)) {
    case DecodeOutcome::kOk:
      break;
    case DecodeOutcome::kTooLarge:
      w.SetHeader("Connection", "close");
      w.CloseAfterResponse();
      return Reply(w, 413, ask_body::kPayloadTooLarge);
    case DecodeOutcome::kInvalid:
      return Reply(w, 400, ask_body::kInvalidJson);
  }
  if (platform::Status valid = ValidateAskRequest(req); !valid) {
    return Reply(w, 400, InvalidRequestBody(valid.error().message()));
  }

  AskResult answer = Asker->Ask(r.context, req);
  if (!answer) {
    if (answer.error().kind == AskFailure::kUpstream) {
      platform::WriteStdout("The AskLLM error:\n" + answer.error().detail);
    }
    FailureReply failed = ReplyFor(answer.error().kind);
    return Reply(w, failed.status, failed.body);
  }

  AskResponse resp;
  resp.Status = "ok";
  resp.SessionID = req.SessionID;
  resp.Answer = std::move(answer->text);
  Reply(w, 200, EncodeAskResponse(resp));
}

void RegisterRoutes(platform::http::Router& router, const PendravaServer& server) {
  router.Handle("/api/v1/pendrava/ask", [&server](auto& w, auto& r) { server.HandleAsk(w, r); });
  router.Handle("/healthz", [&server](auto& w, auto& r) { server.HandleHealthz(w, r); });
}

}  // namespace noven
