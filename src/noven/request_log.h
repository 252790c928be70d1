// The service's log on standard error: one key=value line per request
// served, in the event log's line format (time=... level=... msg=...),
// plus the start-up warnings. Lines go to descriptor 2 as it was inherited,
// never reopened by path: under systemd it is a socket to the journal.
// Standard output is left to the start-up messages it has always carried.
//
// A request line holds, in this order: method, path, status, sent_status
// (only when it differs from status, see below), bytes (of the body sent),
// duration_ms, session, model (the answer call's outcome, or "none"),
// model_ms, and, only when they happened, cut_off=true,
// compress=<outcome>, save_failed=<roles>, the upstream's refusal, err=,
// client_gone=true, and last request_id=<id>. The level
// is INFO below 500 and ERROR from 500 on. A request whose client went
// away before its answer is recorded, in the line and in the metrics, with
// status 499 (ClientGoneStatus) whatever the handler wrote: nobody read
// it, and a learner closing the tab is no failure of the service. A stream
// that failed after its 200 went out is recorded with the status of its
// error event, and sent_status=200 says what the status line was. /healthz
// and /readyz are logged only when they answer other than 200, so probes
// do not drown the log.
#ifndef NOVEN_REQUEST_LOG_H_
#define NOVEN_REQUEST_LOG_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>

#include "noven/metrics.h"
#include "noven/request_notes.h"
#include "platform/http/server.h"
#include "platform/kv_line.h"

namespace noven {

struct RequestLogEntry {
  std::string_view method;
  std::string_view path;
  unsigned status = 0;
  std::size_t bytes = 0;
  Seconds took{0};
  const RequestNotes* notes = nullptr;
  std::string_view requestID = {};  // left out of the line when empty
  unsigned sentStatus = 0;  // the status line sent, when `status` differs from it
};

// The id a request is known by in the log and in its response's
// X-Request-Id: the client's own when it sent a usable one (1 to 64 of
// A-Z a-z 0-9 . _ -), so a proxy's id follows the request through, or else
// a fresh random one.
std::string RequestIdFor(const platform::http::Request& r);

// The status a request is recorded with: the one written, or
// ClientGoneStatus when the client went away first.
unsigned RecordedStatus(unsigned written, const RequestNotes& notes);

// The body bytes of the response that reach the client: a stream's pieces
// sent so far, none for HEAD, else the buffered body.
std::size_t BodyBytesSent(const platform::http::Request& r,
                          const platform::http::ResponseWriter& w);

// Whether a request earns a line.
bool ShouldLogRequest(std::string_view path, unsigned status);

// The line for one request, with its line feed.
std::string FormatRequestLine(std::chrono::system_clock::time_point now,
                              const RequestLogEntry& entry);

// Writes one line "time=... level=<level> msg=<msg> <attrs>" to standard
// error in a single write.
void WriteLogLine(std::string_view level, std::string_view msg,
                  std::initializer_list<platform::kv::Value> attrs);

// Wraps the router: each request is timed, counted in `metrics` (which
// may be null) and logged, and its handler sees a context that carries the
// request's notebook (request_notes.h).
platform::http::Handler ObserveRequests(platform::http::Handler inner, Metrics* metrics);

// The server's hook for requests it refused before the router saw them:
// each is counted in `metrics` (which may be null) and earns a WARN line
// "msg=refused status=... [method=... target=...] peer=...", the method
// and target cut like a request line's and present only when they were
// read. WARN, because a client or proxy that sends what HTTP forbids is
// broken or probing, and nothing else records it.
std::function<void(const platform::http::RefusedRequest&)> ObserveRefusals(Metrics* metrics);

// The line for one refusal, with its line feed.
std::string FormatRefusedLine(std::chrono::system_clock::time_point now,
                              const platform::http::RefusedRequest& refused);

}  // namespace noven

#endif  // NOVEN_REQUEST_LOG_H_
