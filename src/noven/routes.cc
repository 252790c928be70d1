#include "noven/routes.h"

#include <chrono>
#include <optional>
#include <string>

#include "noven/ask_run.h"
#include "noven/ask_wire.h"
#include "noven/event_stream.h"
#include "noven/request_notes.h"
#include "platform/file_server.h"

namespace noven {

namespace {

using platform::http::Request;
using platform::http::ResponseWriter;

constexpr std::string_view kHealthy = R"({"status":"ok"})";

void Reply(ResponseWriter& w, unsigned status, std::string_view body) {
  w.WriteHeader(status);
  w.Write(body);
}

// 405 naming the one method the route answers (RFC 9110 asks for Allow).
void NotAllowed(ResponseWriter& w, std::string_view allowed) {
  w.SetHeader("Allow", allowed);
  Reply(w, 405, ask_body::kMethodNotAllowed);
}

// Reads and checks an ask's body; on a refusal, writes it and gives nothing.
std::optional<AskRequest> ReadAsk(ResponseWriter& w, Request& r) {
  AskRequest req;
  switch (DecodeAskRequest(*r.body, req)) {
    case DecodeOutcome::kOk:
      break;
    case DecodeOutcome::kTooLarge:
      w.SetHeader("Connection", "close");
      w.CloseAfterResponse();
      Reply(w, 413, ask_body::kPayloadTooLarge);
      return std::nullopt;
    case DecodeOutcome::kInvalid:
      Reply(w, 400, ask_body::kInvalidJson);
      return std::nullopt;
  }
  if (platform::Status valid = ValidateAskRequest(req); !valid) {
    Reply(w, 400, InvalidRequestBody(valid.error().message()));
    return std::nullopt;
  }
  return req;
}

std::string OkBody(const AskRequest& req, std::string answer) {
  AskResponse resp;
  resp.Status = "ok";
  resp.SessionID = req.SessionID;
  resp.Answer = std::move(answer);
  return EncodeAskResponse(resp);
}

// The streamed route's side of an ask: pieces become "delta" events, and
// the whole answer the "done" event, whose data is the plain ask's 200
// body. "done" goes out before the answer is stored, so that an answer the
// learner left before getting is not kept. Not thread-safe beyond what
// EventStream is; used by the one ask.
class StreamedAnswer final : public AnswerDelivery {
 public:
  StreamedAnswer(EventStream& events, const AskRequest& req) : events_(events), req_(req) {}

  void OnDelta(std::string_view piece) override { events_.OnDelta(piece); }
  void OnStatus(std::string_view status) override { events_.OnStatus(status); }

  bool Deliver(const ModelAnswer& answer) override {
    std::string body = OkBody(req_, answer.text);
    body.pop_back();  // the line feed that ends the plain body would end the event early
    // No keep-alive may follow the last event.
    events_.StopKeepAlive();
    return events_.Finish("done", body);
  }

 private:
  EventStream& events_;
  const AskRequest& req_;
};

}  // namespace

void PendravaServer::HandleHealthz(ResponseWriter& w, Request& r) const {
  w.SetHeader("Content-Type", "application/json");
  if (r.method == "GET") {
    Reply(w, 200, kHealthy);
  } else {
    NotAllowed(w, "GET");
  }
}

void PendravaServer::HandleAsk(ResponseWriter& w, Request& r) const {
  w.SetHeader("Content-Type", "application/json");
  if (r.method != "POST") return NotAllowed(w, "POST");
  std::optional<AskRequest> req = ReadAsk(w, r);
  if (!req) return;

  AskResult answer = RunNotedAsk(*Asker, r, *req);
  if (!answer) {
    FailureReply failed = ReplyFor(answer.error().kind);
    if (!answer.error().retryAfter.empty()) w.SetHeader("Retry-After", answer.error().retryAfter);
    return Reply(w, failed.status, failed.body);
  }
  Reply(w, 200, OkBody(*req, std::move(answer->text)));
}

void PendravaServer::HandleAskStream(ResponseWriter& w, Request& r) const {
  w.SetHeader("Content-Type", "application/json");
  if (r.method != "POST") return NotAllowed(w, "POST");
  std::optional<AskRequest> req = ReadAsk(w, r);
  if (!req) return;

  EventStream events(w, KeepAliveEvery);
  StreamedAnswer streamed(events, *req);
  AskResult answer = RunNotedAsk(*Asker, r, *req, &streamed);
  events.StopKeepAlive();
  if (answer) return;  // "done" went out before the answer was stored
  FailureReply failed = ReplyFor(answer.error().kind);
  // Until the stream has started, a failure is answered as the plain ask
  // answers it.
  if (!events.started()) {
    if (!answer.error().retryAfter.empty()) w.SetHeader("Retry-After", answer.error().retryAfter);
    return Reply(w, failed.status, failed.body);
  }
  // Nobody is left to read an error event.
  if (answer.error().kind == AskFailure::kCancelled) return;
  NoteStreamFailed(*r.context, failed.status);
  events.Finish("error", failed.body);
}

void PendravaServer::HandleReadyz(ResponseWriter& w, Request& r) const {
  w.SetHeader("Content-Type", "application/json");
  if (r.method != "GET") return NotAllowed(w, "GET");
  const ReadinessReport report = Ready->Check();
  // The body is for anyone; the paths and drivers' texts go to the log.
  if (!report.ready()) NoteError(*r.context, report.Causes());
  Reply(w, report.ready() ? 200 : 503, report.Body());
}

void PendravaServer::HandleMetrics(ResponseWriter& w, Request& r) const {
  if (r.method != "GET") {
    w.SetHeader("Content-Type", "application/json");
    return NotAllowed(w, "GET");
  }
  w.SetHeader("Content-Type", platform::metrics::kExpositionContentType);
  Reply(w, 200, Stats->Exposition());
}

namespace {

// The page may load scripts, styles and images from the service alone, and
// nothing may frame it: an answer's text can never become a script.
constexpr char kPagePolicy[] =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "connect-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// Every answer of the page's routes carries its headers: the file server
// puts them on its files, the router on everything else (its redirects and
// refusals, the file server's errors).
void RegisterPage(platform::http::Router& router, const RouteSettings& settings) {
  const platform::http::HeaderList headers = {{"Content-Security-Policy", kPagePolicy},
                                              {"Referrer-Policy", "no-referrer"}};
  platform::http::FileServer page(settings.webDir, headers);
  platform::http::FileServer vendor(settings.vendorDir, headers);
  router.Handle("/", page.File("index.html"), headers);
  router.Handle("/assets/{file}", page.Captured("file"), headers);
  router.Handle("/vendor/marked.esm.js", vendor.File("marked/lib/marked.esm.js"), headers);
  router.Handle("/vendor/purify.es.mjs", vendor.File("dompurify/dist/purify.es.mjs"), headers);
  // The rest of the page's libraries, bundled by scripts/install-web.
  router.Handle("/vendor/libs.js", vendor.File("noven-page-bundle/libs.js"), headers);
}

// No answer of the API or of the probes may be kept by a cache or read by
// a browser as anything but its declared type.
const platform::http::HeaderList kNoStore = {{"Cache-Control", "no-store"},
                                             {"X-Content-Type-Options", "nosniff"}};

}  // namespace

void RegisterRoutes(platform::http::Router& router, const PendravaServer& server,
                    const RouteSettings& settings) {
  auto guarded = [&settings](platform::http::Handler handler) {
    return settings.guard ? settings.guard->Guard(std::move(handler)) : handler;
  };
  // Everything under /api/, unknown paths and the access guard's refusals
  // included.
  router.SetHeadersUnder("/api/", kNoStore);
  router.Handle("/api/v1/pendrava/ask",
                guarded([&server](auto& w, auto& r) { server.HandleAsk(w, r); }));
  // The probes' and the scraper's routes answer from memory: they run on
  // the event loops, with no hop to the pool.
  router.HandleNonBlocking(
      "/healthz", [&server](auto& w, auto& r) { server.HandleHealthz(w, r); }, kNoStore);
  router.Handle("/api/v1/pendrava/ask/stream",
                guarded([&server](auto& w, auto& r) { server.HandleAskStream(w, r); }));
  router.Handle("/api/v1/pendrava/sessions/{session_id}/messages",
                guarded([&server](auto& w, auto& r) { server.HandleMessages(w, r); }));
  if (settings.deleteEnabled) {
    router.Handle("/api/v1/pendrava/sessions/{session_id}",
                  guarded([&server](auto& w, auto& r) { server.HandleDeleteSession(w, r); }));
  }
  if (server.Skills != nullptr) {
    router.Handle("/api/v1/pendrava/skills",
                  guarded([&server](auto& w, auto& r) { server.HandleSkills(w, r); }));
  }
  if (server.Ready != nullptr) {
    router.Handle(
        "/readyz", [&server](auto& w, auto& r) { server.HandleReadyz(w, r); }, kNoStore);
  }
  if (server.Stats != nullptr) {
    platform::http::Handler metrics = [&server](auto& w, auto& r) { server.HandleMetrics(w, r); };
    router.HandleNonBlocking("/metrics",
                             settings.metricsGuard ? settings.metricsGuard->Guard(std::move(metrics))
                                                   : guarded(std::move(metrics)),
                             kNoStore);
  }
  if (!settings.webDir.empty()) RegisterPage(router, settings);
}

}  // namespace noven
