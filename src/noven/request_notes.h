// What the parts of an ask learn about the request being served, for its
// request-log line and the metrics: the session, the model call, and the
// outcomes no HTTP status shows (a cut-off answer, a failed compression or
// save, a client that went away before its answer).
//
// A request's handler runs start to end on one thread: its connection's
// event loop for the routes that never block, a pool thread for the others
// (platform/http/server.h). So the record is reached through a
// thread-local scope that the request wrapper
// (request_log.h) opens around the handler. The Note* functions may be
// called from anywhere below a handler without being handed anything; they
// update the current request's record and count the metric at once.
// Outside a scope (unit tests, start-up) they do nothing.
#ifndef NOVEN_REQUEST_NOTES_H_
#define NOVEN_REQUEST_NOTES_H_

#include <string>
#include <string_view>

#include "noven/metrics.h"
#include "noven/upstream_refusal.h"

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

// Opens the record of one request on this thread, for the scope's life.
// Scopes do not nest; `metrics` may be null.
class RequestNotesScope {
 public:
  explicit RequestNotesScope(Metrics* metrics);
  ~RequestNotesScope();
  RequestNotesScope(const RequestNotesScope&) = delete;
  RequestNotesScope& operator=(const RequestNotesScope&) = delete;

  const RequestNotes& notes() const { return notes_; }

 private:
  RequestNotes notes_;
};

// The metrics of the current scope, or null.
Metrics* CurrentMetrics();

void NoteSession(std::string_view sessionID);
// purpose and outcome as for Metrics::ModelCallEnded; only "answer" calls
// go into the log line.
void NoteModelCall(std::string_view purpose, std::string_view outcome, Seconds took);
void NoteAnswerCutOff();
// What a model call cost, when the endpoint said; purpose as above.
void NoteTokens(std::string_view purpose, std::int64_t prompt, std::int64_t completion);
void NoteFirstToken(Seconds took);
void NoteUpstreamRefusal(const UpstreamRefusal& refusal);
void NoteCompression(std::string_view outcome);
void NoteSaveFailed(std::string_view role);
// The cause of a failure the response only names (a 5xx above all).
void NoteError(std::string_view cause);
// The request is then recorded as ClientGoneStatus, not as what was written.
void NoteClientGone();
// The request is then recorded with `status`, the failure its stream's
// error event reports, not with the 200 that started the stream.
void NoteStreamFailed(unsigned status);
void NoteAskEnded(std::string_view outcome);

}  // namespace noven

#endif  // NOVEN_REQUEST_NOTES_H_
