// What the parts of an ask learn about the request being served, for its
// request-log line and the metrics: the session, the model call, and the
// outcomes no HTTP status shows (a cut-off answer, a failed compression or
// save, a client that went away before its answer).
//
// A request does not keep to one thread: its connection's event loop reads
// it, a pool thread may run its handler (platform/http/server.h), and the
// handler may hand work to threads of its own. So the record travels with
// the request's context: the request wrapper (request_log.h) makes a
// RequestNotebook and hands the handler a context that carries it, and every
// context made below that one (the ask's deadline, the model call's) finds
// it. The Note* functions take the context the caller already holds for
// cancellation; they update that request's record and count the metric at
// once, from whichever thread they run on. Under a context that carries no
// notebook (unit tests, start-up) they do nothing.
#ifndef NOVEN_REQUEST_NOTES_H_
#define NOVEN_REQUEST_NOTES_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "noven/metrics.h"
#include "noven/upstream_refusal.h"
#include "platform/cancellation.h"

namespace noven {

struct RequestNotes {
  std::string sessionID;
  // The answer's model call; "" when the request made none.
  std::string modelOutcome;
  Seconds modelTook{0};
  bool cutOff = false;
  std::string compression;  // "ok", "failed", or "" when none was tried
  std::string saveFailed;   // the roles whose saves failed, in order, comma-separated
  // Why the request failed, for the operator: the cause in one line.
  std::string error;
  // The last model call the endpoint refused; status 0 when none was.
  UpstreamRefusal refusal;
  // The client went away before it had its answer; whatever the handler
  // wrote was never read.
  bool clientGone = false;
  // A streamed response that failed after its 200 went out ends with an
  // error event; this is the status that event carries, 0 otherwise.
  unsigned streamFailure = 0;
};

// The status recorded for a request whose client went away: nginx's
// "client closed request", so such a departure is not counted as a
// failure of the service.
inline constexpr unsigned ClientGoneStatus = 499;

// The notes of one request so far, the metrics its notes count in (null
// when they count nowhere), and the id the request is known by. Thread-safe:
// the parts of a request may note from several threads at once, and Read
// may run beside them.
class RequestNotebook {
 public:
  explicit RequestNotebook(Metrics* metrics, std::string requestID = {})
      : metrics_(metrics), requestID_(std::move(requestID)) {}
  RequestNotebook(const RequestNotebook&) = delete;
  RequestNotebook& operator=(const RequestNotebook&) = delete;

  Metrics* metrics() const { return metrics_; }
  const std::string& requestID() const { return requestID_; }
  // A copy of the notes as they stand.
  RequestNotes Read() const;
  // Runs `edit` on the notes, alone.
  template <class Edit>
  void Change(Edit&& edit) {
    std::lock_guard lock(mu_);
    edit(notes_);
  }

 private:
  Metrics* const metrics_;
  const std::string requestID_;
  mutable std::mutex mu_;
  RequestNotes notes_;
};

// A child of `parent` that carries `notebook` to everything run under it.
std::shared_ptr<platform::Context> WithRequestNotes(std::shared_ptr<const platform::Context> parent,
                                                    std::shared_ptr<RequestNotebook> notebook);

// The notebook `ctx` carries, or null.
RequestNotebook* RequestNotebookOf(const platform::Context& ctx);

// The metrics of the request `ctx` belongs to, or null.
Metrics* RequestMetrics(const platform::Context& ctx);

// The id of the request `ctx` belongs to (request_log.h), or "".
std::string_view RequestIdOf(const platform::Context& ctx);

// Each notes what it says on the request `ctx` belongs to.
void NoteSession(const platform::Context& ctx, std::string_view sessionID);
// purpose and outcome as for Metrics::ModelCallEnded; only "answer" calls
// go into the log line.
void NoteModelCall(const platform::Context& ctx, std::string_view purpose, std::string_view outcome,
                   Seconds took);
void NoteAnswerCutOff(const platform::Context& ctx);
// What a model call cost, when the endpoint said; purpose as above.
void NoteTokens(const platform::Context& ctx, std::string_view purpose, std::int64_t prompt,
                std::int64_t completion);
void NoteFirstToken(const platform::Context& ctx, Seconds took);
void NoteUpstreamRefusal(const platform::Context& ctx, const UpstreamRefusal& refusal);
void NoteCompression(const platform::Context& ctx, std::string_view outcome);
void NoteSaveFailed(const platform::Context& ctx, std::string_view role);
// The cause of a failure the response only names (a 5xx above all).
void NoteError(const platform::Context& ctx, std::string_view cause);
// The request is then recorded as ClientGoneStatus, not as what was written.
void NoteClientGone(const platform::Context& ctx);
// The request is then recorded with `status`, the failure its stream's
// error event reports, not with the 200 that started the stream.
void NoteStreamFailed(const platform::Context& ctx, unsigned status);
void NoteAskEnded(const platform::Context& ctx, std::string_view outcome);

}  // namespace noven

#endif  // NOVEN_REQUEST_NOTES_H_
