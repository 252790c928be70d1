// The service's metrics, served at GET /metrics in the Prometheus text
// format. One Metrics value lives for the process; every member is safe to
// call from any request thread.
//
// Outcome and purpose labels take the short words the callers pass; the
// ones in use are listed by each call. Labels are kept to a few fixed
// values each, so the number of series stays small whatever clients send.
#ifndef NOVEN_METRICS_H_
#define NOVEN_METRICS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/metrics.h"
#include "platform/pool_use.h"

namespace noven {

using Seconds = std::chrono::duration<double>;

// The route label of a request: the pattern of the route that served it
// (Request::route, "/api/v1/pendrava/sessions/{session_id}/messages"), or
// "other" when the router answered itself (unknown paths, redirects). Only
// registered patterns become labels, so clients cannot make new series.
std::string_view RouteLabel(std::string_view route);

class Metrics {
 public:
  // `version` labels noven_build_info.
  explicit Metrics(const std::string& version = "");

  // One response written by the router. `route` is RouteLabel's; `status`
  // is the one recorded (RecordedStatus in request_log.h).
  void RequestServed(std::string_view route, unsigned status, Seconds took);

  // A request the HTTP layer refused before the router saw it (400, 431
  // or 501).
  void RequestRefused(unsigned status);

  // One model call. purpose: "answer" or "compress"; outcome: "ok",
  // "timeout", "cancelled" or "error" (and whatever the caller adds).
  void ModelCallEnded(std::string_view purpose, std::string_view outcome, Seconds took);

  // What one model call cost, as the endpoint reported it. purpose as for
  // ModelCallEnded.
  void TokensUsed(std::string_view purpose, std::int64_t prompt, std::int64_t completion);

  // How long a streamed answer took to its first piece.
  void FirstToken(Seconds took);

  // One operation of the store (timed_store.h lists them).
  void StoreOperation(std::string_view op, Seconds took);

  // Where each scrape reads the store's connection use from; set once at
  // start-up, before the first scrape. Without it the gauges stay at zero.
  void WatchStorePool(std::function<platform::PoolUse()> source);

  // One compression of a session's old turns: "ok" or "failed".
  void CompressionEnded(std::string_view outcome);

  // Half of an exchange ("user" or "assistant") could not be stored.
  void SaveFailed(std::string_view role);

  // An answer the model cut off at its length limit, returned as it was.
  void AnswerCutOff();

  // How an ask ended, counted once per ask that reached the service:
  // "ok", "prompt", "context", "timeout", "cancelled" (the learner left
  // before the answer reached them), "upstream", and any outcome a
  // later check adds (an empty answer, a refusal when busy).
  void AskEnded(std::string_view outcome);

  void AskStarted() { asksInFlight_.Inc(); }
  void AskLeft() { asksInFlight_.Dec(); }

  // For the server's accept and close of a connection.
  void ConnectionOpened() { openConnections_.Inc(); }
  void ConnectionClosed() { openConnections_.Dec(); }

  // Every metric, with the process's figures read afresh.
  std::string Exposition() const;

 private:
  // One route's series, found without building label maps: the registry
  // hashes labels on every lookup, which cost a /healthz request a
  // quarter of its instructions.
  struct RouteSeries {
    std::string route;
    // Made at start for the routes a dashboard expects from the start, at
    // the first request for the others, so that their series do not show
    // in a scrape before they are used.
    std::once_flag made;
    std::optional<platform::metrics::Histogram> seconds;
    std::shared_mutex mu;  // guards byStatus
    std::map<unsigned, platform::metrics::Counter> byStatus;
  };
  RouteSeries& SeriesOf(std::string_view route);
  RouteSeries& AddSeries(std::string_view route);
  platform::metrics::Histogram& SecondsOf(RouteSeries& series);
  platform::metrics::Counter RequestsOf(RouteSeries& series, unsigned status);
  // Tells this instance's series in a thread's cache (metrics.cc) from those
  // of an earlier instance that had the same address.
  const std::uint64_t id_;
  void RequestRefused(unsigned status, double by);

  platform::metrics::Registry registry_;
  platform::metrics::CounterFamily requests_;
  platform::metrics::HistogramFamily requestSeconds_;
  platform::metrics::CounterFamily refused_;
  platform::metrics::CounterFamily modelCalls_;
  platform::metrics::HistogramFamily modelSeconds_;
  platform::metrics::CounterFamily compressions_;
  platform::metrics::CounterFamily failedSaves_;
  platform::metrics::CounterFamily cutOff_;
  platform::metrics::CounterFamily asks_;
  platform::metrics::Gauge asksInFlight_;
  platform::metrics::Gauge openConnections_;
  platform::metrics::CounterFamily tokens_;
  platform::metrics::HistogramFamily firstToken_;
  platform::metrics::Gauge buildInfo_;

  // The store's series, one per operation, found without hashing labels.
  std::vector<std::pair<std::string_view, platform::metrics::Histogram>> storeSeconds_;
  struct PoolSeries {
    platform::metrics::Gauge inUse;
    platform::metrics::Gauge idle;
    platform::metrics::Gauge waiting;
  };
  void RefreshPool() const;
  std::unique_ptr<PoolSeries> pool_;
  std::function<platform::PoolUse()> poolSource_;

  // The process's own figures, refreshed at each scrape.
  struct ProcessSeries {
    platform::metrics::Counter cpuSeconds;
    platform::metrics::Gauge residentBytes;
    platform::metrics::Gauge virtualBytes;
    platform::metrics::Gauge openDescriptors;
    platform::metrics::Gauge maxDescriptors;
    platform::metrics::Gauge startTime;
  };
  void RefreshProcess() const;
  std::unique_ptr<ProcessSeries> process_;
  mutable std::mutex processMu_;  // guards cpuCounted_
  mutable double cpuCounted_ = 0;
  // One entry per route label seen, and the routes a dashboard expects;
  // entries are never removed, so references to them stay valid.
  mutable std::shared_mutex routeSeriesMu_;
  std::map<std::string, std::unique_ptr<RouteSeries>, std::less<>> routeSeries_;
};

// Counts an ask in flight for as long as it lives; does nothing without
// metrics.
class AskInFlight {
 public:
  explicit AskInFlight(Metrics* metrics) : metrics_(metrics) {
    if (metrics_ != nullptr) metrics_->AskStarted();
  }
  ~AskInFlight() {
    if (metrics_ != nullptr) metrics_->AskLeft();
  }
  AskInFlight(const AskInFlight&) = delete;
  AskInFlight& operator=(const AskInFlight&) = delete;

 private:
  Metrics* metrics_;
};

}  // namespace noven

#endif  // NOVEN_METRICS_H_
