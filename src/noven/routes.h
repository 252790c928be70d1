// The service's HTTP routes. Each handler turns a request into a call of
// the service below it and the outcome into a response; none holds state
// between requests.
#ifndef NOVEN_ROUTES_H_
#define NOVEN_ROUTES_H_

#include <chrono>

#include "noven/ask_service.h"
#include "noven/config.h"
#include "noven/event_log.h"
#include "noven/metrics.h"
#include "noven/readiness.h"
#include "noven/skill_catalog.h"
#include "noven/store.h"
#include "platform/access_guard.h"
#include "platform/http/router.h"

namespace noven {

// The one server value of the process, made at start-up after the store is
// open and never changed afterwards.
struct PendravaServer {
  Store* DB = nullptr;
  const AskService* Asker = nullptr;
  // Without them, /readyz and /metrics are not routed.
  const Readiness* Ready = nullptr;
  const Metrics* Stats = nullptr;
  // Without it, the skills are not routed.
  const SkillCatalog* Skills = nullptr;
  // Where a route records what an operator must know of a request that
  // succeeded all the same; without it, nothing is recorded.
  const EventLog* Events = nullptr;
  // The quiet stretch after which a streamed ask sends a keep-alive.
  std::chrono::milliseconds KeepAliveEvery = DefaultKeepAliveEvery;

  // POST /api/v1/pendrava/ask
  void HandleAsk(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  // GET /healthz
  void HandleHealthz(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  // GET /api/v1/pendrava/sessions/{session_id}/messages?after_id=&limit=
  void HandleMessages(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  // POST /api/v1/pendrava/ask/stream: the ask, answered as server-sent
  // events while the model writes.
  void HandleAskStream(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  // DELETE /api/v1/pendrava/sessions/{session_id}
  void HandleDeleteSession(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  // GET /readyz: 200 when every readiness check passes, else 503 naming
  // the failing ones (readiness.h).
  void HandleReadyz(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  // GET /metrics, in the Prometheus text format.
  void HandleMetrics(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  // GET /api/v1/pendrava/skills: the skills an ask may name, with their
  // titles and summaries for learners, sorted by name.
  void HandleSkills(platform::http::ResponseWriter& w, platform::http::Request& r) const;
};

// What start-up decides about the routes beyond the server value.
struct RouteSettings {
  // Checks every route but /healthz, /readyz and the page's own files;
  // nullptr leaves them open (tests of single routes).
  const platform::http::AccessGuard* guard = nullptr;
  // Checks /metrics in place of `guard` when set (NOVEN_METRICS_TOKEN): a
  // scraper's own credential, and the learners' token no longer opens it.
  const platform::http::AccessGuard* metricsGuard = nullptr;
  // Deleting a session is offered only where callers must show a token.
  bool deleteEnabled = false;
  // The learners' page; empty: no page.
  std::string webDir;
  std::string vendorDir;
};

// Registers every route of the service on `router`, bound to `server`.
void RegisterRoutes(platform::http::Router& router, const PendravaServer& server,
                    const RouteSettings& settings = {});

}  // namespace noven

#endif  // NOVEN_ROUTES_H_
