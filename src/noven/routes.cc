#include "noven/routes.h"

#include <string>

#include "noven/ask_wire.h"
#include "noven/request_notes.h"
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

// The outcome label of an ask in the metrics.
std::string_view AskOutcome(const AskResult& answer) {
  if (answer) return "ok";
  switch (answer.error().kind) {
    case AskFailure::kPrompt:
      return "prompt";
    case AskFailure::kContext:
      return "context";
    case AskFailure::kTimeout:
      return "timeout";
    case AskFailure::kUpstream:
      return "upstream";
  }
  return "unknown";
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

  NoteSession(req.SessionID);
  AskResult answer = [&] {
    AskInFlight inFlight(CurrentMetrics());
    return Asker->Ask(r.context, req);
  }();
  NoteAskEnded(AskOutcome(answer));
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

void PendravaServer::HandleReadyz(ResponseWriter& w, Request& r) const {
  w.SetHeader("Content-Type", "application/json");
  if (r.method != "GET") return Reply(w, 405, ask_body::kMethodNotAllowed);
  const ReadinessReport report = Ready->Check();
  Reply(w, report.ready() ? 200 : 503, report.Body());
}

void PendravaServer::HandleMetrics(ResponseWriter& w, Request& r) const {
  if (r.method != "GET") {
    w.SetHeader("Content-Type", "application/json");
    return Reply(w, 405, ask_body::kMethodNotAllowed);
  }
  w.SetHeader("Content-Type", platform::metrics::kExpositionContentType);
  Reply(w, 200, Stats->Exposition());
}

void RegisterRoutes(platform::http::Router& router, const PendravaServer& server) {
  router.Handle("/api/v1/pendrava/ask", [&server](auto& w, auto& r) { server.HandleAsk(w, r); });
  router.Handle("/healthz", [&server](auto& w, auto& r) { server.HandleHealthz(w, r); });
  if (server.Ready != nullptr) {
    router.Handle("/readyz", [&server](auto& w, auto& r) { server.HandleReadyz(w, r); });
  }
  if (server.Stats != nullptr) {
    router.Handle("/metrics", [&server](auto& w, auto& r) { server.HandleMetrics(w, r); });
  }
}

}  // namespace noven
