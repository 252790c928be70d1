/*
 * Turns the service's events into metric series and renders them as text for a scrape. The
 * constructor registers the families and creates the series that should show before their first
 * event. Served requests take the busiest path: a per-thread cache first, then the shared route
 * and status maps under their locks. Pool and process figures are not pushed by events but read
 * when Exposition is called, just before the text is made.
 */
#include "noven/metrics.h"

#include <array>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>

#include "platform/process_stats.h"

namespace noven {

namespace {

using platform::metrics::Labels;

// The routes whose series a dashboard expects from the start, at zero;
// the others' series appear once used.
constexpr std::array<std::string_view, 5> kRoutes = {"/api/v1/pendrava/ask", "/healthz", "/readyz",
                                                     "/metrics", "other"};

// From a quick probe to the ask's whole deadline (125 s by default).
std::vector<double> RequestBounds() {
  // The last bound lies above the 125 s deadline, so an ask that times out and replies at 126 s
  // still falls in a finite bucket.
  return {0.005, 0.025, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60, 130};
}

std::vector<double> ModelBounds() { return {0.25, 0.5, 1, 2.5, 5, 10, 20, 30, 60, 90, 125}; }

// From a cached SQLite read to PostgreSQL's 5 s statement time-out and
// SQLite's 5 s busy time-out.
std::vector<double> StoreBounds() {
  return {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
}

// Every operation TimedStore names.
constexpr std::array<std::string_view, 8> kStoreOperations = {
    "save_message", "save_turn", "load_turns", "save_summary",
    "load_summary", "history",   "delete",     "ping"};

// A first token comes within seconds, unless a compression ran first.
std::vector<double> FirstTokenBounds() { return {0.1, 0.25, 0.5, 1, 2, 4, 8, 15, 30, 60, 125}; }

}  // namespace

// RequestServed uses its route as given, so an empty one has to be mapped before it gets there.
std::string_view RouteLabel(std::string_view route) { return route.empty() ? "other" : route; }

namespace {

// Tells Metrics objects apart in the per-thread caches. An address would not do: a new object may
// be built where a destroyed one stood, and stale entries would then match it.
std::atomic<std::uint64_t> nextMetricsId{1};

// A thread's last few series of served requests. Every loop and pool thread
// records every request, and finding the series under their shared locks
// made the threads fight over the locks' cache lines on each one.
struct ServedSeries {
  std::uint64_t metrics;
  std::string route;
  unsigned status;
  platform::metrics::Counter requests;
  // Points into a RouteSeries owned by the Metrics with the id above, so it may be followed only
  // after that id has matched.
  platform::metrics::Histogram* seconds;
};
constexpr std::size_t kServedSeriesKept = 16;

}  // namespace

// Members are built in the order the class declares them, so registry_ must be declared before the
// families and gauges made from it. The id needs to be unique but orders no other memory, hence
// the relaxed increment.
Metrics::Metrics(const std::string& version)
    : id_(nextMetricsId.fetch_add(1, std::memory_order_relaxed)),
      requests_(registry_.Counters("noven_http_requests_total",
                                   "HTTP requests answered by the router, by route and status.")),
      requestSeconds_(registry_.Histograms("noven_http_request_duration_seconds",
                                           "Time from the request's headers to its response, "
                                           "by route.",
                                           RequestBounds())),
      refused_(registry_.Counters("noven_http_refused_total",
                                  "Requests the HTTP layer refused before any route saw them, "
                                  "by status.")),
      modelCalls_(registry_.Counters("noven_model_calls_total",
                                     "Chat-completions calls, by purpose and outcome.")),
      modelSeconds_(registry_.Histograms("noven_model_call_duration_seconds",
                                         "Duration of chat-completions calls, by purpose.",
                                         ModelBounds())),
      compressions_(registry_.Counters("noven_compressions_total",
                                       "Condensations of a session's old turns, by outcome.")),
      failedSaves_(registry_.Counters("noven_failed_saves_total",
                                      "Questions or answers that could not be stored, by role.")),
      cutOff_(registry_.Counters("noven_answers_cut_off_total",
                                 "Answers the model ended at its length limit.")),
      asks_(registry_.Counters("noven_asks_total", "Asks that reached the service, by outcome.")),
      asksInFlight_(registry_.AddGauge("noven_asks_in_flight", "Asks being answered now.")),
      openConnections_(
          registry_.AddGauge("noven_open_connections", "Client connections open now.")),
      tokens_(registry_.Counters("noven_model_tokens_total",
                                 "Tokens the model endpoint reported using, by purpose and "
                                 "kind (prompt or completion).")),
      firstToken_(registry_.Histograms("noven_model_first_token_seconds",
                                       "Time from a streamed model call's start to its answer's "
                                       "first piece.",
                                       FirstTokenBounds())),
      buildInfo_(registry_.AddGauge("noven_build_info", "Always 1; labelled with the version.",
                                    {{"version", version.empty() ? "unknown" : version}})),
      process_(std::make_unique<ProcessSeries>(ProcessSeries{
          registry_.Counters("process_cpu_seconds_total", "User and system CPU time spent.")
              .With({}),
          registry_.AddGauge("process_resident_memory_bytes", "Resident memory size."),
          registry_.AddGauge("process_virtual_memory_bytes", "Virtual memory size."),
          registry_.AddGauge("process_open_fds", "Open file descriptors."),
          registry_.AddGauge("process_max_fds", "The most file descriptors the process may open."),
          registry_.AddGauge("process_start_time_seconds",
                             "When the process started, in seconds since the Unix epoch.")})) {
  // The information is in the version label; the value is a constant.
  buildInfo_.Set(1);
  platform::metrics::HistogramFamily store =
      registry_.Histograms("noven_store_operation_seconds",
                           "Duration of the store's operations, by operation.", StoreBounds());
  // StoreOperation looks names up in this list and adds none, so a new store operation has to be
  // entered in kStoreOperations to be measured.
  for (std::string_view op : kStoreOperations) {
    storeSeconds_.emplace_back(op, store.With({{"op", std::string(op)}}));
  }
  pool_ = std::make_unique<PoolSeries>(
      PoolSeries{registry_.AddGauge("noven_store_pool_connections",
                                    "The store's open connections, by state: in_use or idle.",
                                    {{"state", "in_use"}}),
                 registry_.AddGauge("noven_store_pool_connections",
                                    "The store's open connections, by state: in_use or idle.",
                                    {{"state", "idle"}}),
                 registry_.AddGauge("noven_store_pool_waiting",
                                    "Store operations waiting for a connection (and, on SQLite, "
                                    "writes waiting for the next commit).")});
  // Asking a family for a label set is enough to create its series, so the four pairs of purpose
  // and kind exist before the first model call.
  for (std::string_view purpose : {"answer", "compress"}) {
    for (std::string_view kind : {"prompt", "completion"}) {
      tokens_.With({{"purpose", std::string(purpose)}, {"kind", std::string(kind)}});
    }
  }
  // Series that a dashboard expects to see from the start, at zero.
  cutOff_.With({});
  for (std::string_view outcome : {"ok", "failed"}) {
    compressions_.With({{"outcome", std::string(outcome)}});
  }
  for (std::string_view role : {"user", "assistant"}) {
    failedSaves_.With({{"role", std::string(role)}});
  }
  // An increase of 0 creates the series without counting a refusal.
  for (unsigned status : {400, 431, 501}) RequestRefused(status, 0);
  // Creates the duration series alone; the request counters also need a status, which is known
  // only once a request has been answered.
  for (std::string_view route : kRoutes) SecondsOf(AddSeries(route));
}

// The first caller creates the histogram while others arriving meanwhile wait in call_once. This
// runs after AddSeries has released routeSeriesMu_, so the work in the registry does not hold up
// lookups of other routes.
platform::metrics::Histogram& Metrics::SecondsOf(RouteSeries& series) {
  std::call_once(series.made, [this, &series] {
    series.seconds.emplace(requestSeconds_.With({{"route", series.route}}));
  });
  return *series.seconds;
}

// A known route needs only the shared lock, so readers do not block one another. The lock is
// released before AddSeries takes the exclusive one, as a shared_mutex cannot be upgraded in
// place.
Metrics::RouteSeries& Metrics::SeriesOf(std::string_view route) {
  {
    std::shared_lock lock(routeSeriesMu_);
    if (auto it = routeSeries_.find(route); it != routeSeries_.end()) return *it->second;
  }
  return AddSeries(route);
}

Metrics::RouteSeries& Metrics::AddSeries(std::string_view route) {
  std::unique_lock lock(routeSeriesMu_);
  // Looked up again, because another thread may have added the route between the caller's shared
  // lookup and this lock.
  auto it = routeSeries_.find(route);
  if (it == routeSeries_.end()) {
    auto series = std::make_unique<RouteSeries>();
    series->route = route;
    it = routeSeries_.emplace(series->route, std::move(series)).first;
  }
  // The reference is used after the lock is gone. It stays valid because the map holds a
  // unique_ptr: later insertions may move the pointer, not the RouteSeries.
  return *it->second;
}

// Same two steps as for routes, with a lock per route, so a new status on one route does not stall
// the others. The counter is returned by value, leaving the caller no reference into the map.
platform::metrics::Counter Metrics::RequestsOf(RouteSeries& series, unsigned status) {
  {
    std::shared_lock lock(series.mu);
    if (auto it = series.byStatus.find(status); it != series.byStatus.end()) return it->second;
  }
  std::unique_lock lock(series.mu);
  auto it = series.byStatus.find(status);
  if (it == series.byStatus.end()) {
    platform::metrics::Counter counter =
        requests_.With({{"route", series.route}, {"status", std::to_string(status)}});
    it = series.byStatus.emplace(status, counter).first;
  }
  return it->second;
}

// The first request a thread serves for a route and status goes through the shared maps; later
// ones find their entry in kept and take none of this class's locks. Both paths count the request
// and observe its duration exactly once.
void Metrics::RequestServed(std::string_view route, unsigned status, Seconds took) {
  thread_local std::vector<ServedSeries> kept;
  for (ServedSeries& served : kept) {
    // The two integers are compared before the string, so most mismatches cost no text comparison.
    if (served.metrics == id_ && served.status == status && served.route == route) {
      served.requests.Inc();
      served.seconds->Observe(took.count());
      return;
    }
  }
  RouteSeries& series = SeriesOf(route);
  ServedSeries served{id_, std::string(route), status, RequestsOf(series, status),
                      &SecondsOf(series)};
  served.requests.Inc();
  served.seconds->Observe(took.count());
  // The whole cache is dropped rather than one entry chosen: a seventeenth combination empties it
  // and becomes its sole entry. No counts are lost, since the entries only refer to series the
  // Metrics keeps, and the next requests refill it.
  if (kept.size() == kServedSeriesKept) kept.clear();
  kept.push_back(std::move(served));
}

void Metrics::RequestRefused(unsigned status) { RequestRefused(status, 1); }

void Metrics::RequestRefused(unsigned status, double by) {
  refused_.With({{"status", std::to_string(status)}}).Inc(by);
}

// The counter is split by outcome but the histogram is not, so durations of failed and timed-out
// calls mix with those of answered ones.
void Metrics::ModelCallEnded(std::string_view purpose, std::string_view outcome, Seconds took) {
  modelCalls_.With({{"purpose", std::string(purpose)}, {"outcome", std::string(outcome)}}).Inc();
  modelSeconds_.With({{"purpose", std::string(purpose)}}).Observe(took.count());
}

// One report raises two series: 900 prompt and 120 completion tokens for "answer" add 900 to its
// prompt counter and 120 to its completion counter.
void Metrics::TokensUsed(std::string_view purpose, std::int64_t prompt, std::int64_t completion) {
  const std::string p(purpose);
  tokens_.With({{"purpose", p}, {"kind", "prompt"}}).Inc(static_cast<double>(prompt));
  tokens_.With({{"purpose", p}, {"kind", "completion"}}).Inc(static_cast<double>(completion));
}

void Metrics::FirstToken(Seconds took) { firstToken_.With({}).Observe(took.count()); }

// A linear search over the eight names filled in by the constructor. An unknown name is dropped
// silently instead of creating a series.
void Metrics::StoreOperation(std::string_view op, Seconds took) {
  for (auto& [name, seconds] : storeSeconds_) {
    if (name == op) return seconds.Observe(took.count());
  }
}

// Stored without a lock and read by RefreshPool on each scrape, so set it before scrapes begin.
// Whatever the function captures must live as long as scrapes can happen.
void Metrics::WatchStorePool(std::function<platform::PoolUse()> source) {
  poolSource_ = std::move(source);
}

void Metrics::RefreshPool() const {
  if (!poolSource_) return;
  const platform::PoolUse use = poolSource_();
  pool_->inUse.Set(static_cast<double>(use.in_use));
  pool_->idle.Set(static_cast<double>(use.idle));
  pool_->waiting.Set(static_cast<double>(use.waiting));
}

std::string Metrics::Exposition() const {
  RefreshProcess();
  RefreshPool();
  return registry_.Exposition();
}

// The kernel keeps the CPU total; the counter takes what grew since the
// last scrape, so it never goes down.
void Metrics::RefreshProcess() const {
  std::optional<platform::ProcessStats> stats = platform::ReadProcessStats();
  // Without a reading the process series keep their last values, and the scrape still succeeds.
  if (!stats) return;
  // Guards cpuCounted_: two scrapes at once could otherwise both add the same growth.
  std::lock_guard lock(processMu_);
  // With 12.0 counted, a reading of 12.5 adds 0.5. Readings are taken before the lock, so one of
  // 12.3 may get here after that; it is smaller than the total and adds nothing.
  if (stats->cpuSeconds > cpuCounted_) {
    process_->cpuSeconds.Inc(stats->cpuSeconds - cpuCounted_);
    cpuCounted_ = stats->cpuSeconds;
  }
  process_->residentBytes.Set(static_cast<double>(stats->residentBytes));
  process_->virtualBytes.Set(static_cast<double>(stats->virtualBytes));
  process_->openDescriptors.Set(static_cast<double>(stats->openDescriptors));
  process_->maxDescriptors.Set(static_cast<double>(stats->maxDescriptors));
  process_->startTime.Set(stats->startTimeSeconds);
}

// "ok" and "failed" exist from the start; another outcome would open a series of its own.
void Metrics::CompressionEnded(std::string_view outcome) {
  compressions_.With({{"outcome", std::string(outcome)}}).Inc();
}

void Metrics::SaveFailed(std::string_view role) {
  failedSaves_.With({{"role", std::string(role)}}).Inc();
}

void Metrics::AnswerCutOff() { cutOff_.With({}).Inc(); }

// These series are not created in advance, so an outcome shows up with the first ask that ends in
// it.
void Metrics::AskEnded(std::string_view outcome) {
  asks_.With({{"outcome", std::string(outcome)}}).Inc();
}

}  // namespace noven
