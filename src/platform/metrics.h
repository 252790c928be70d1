// Counters, gauges and histograms kept in one registry and written in the
// Prometheus text exposition format, over prometheus-cpp's core library.
// Serving the text is the caller's business: the library's own HTTP server
// is not used.
//
// Every handle is a small value that points into the registry; it stays
// valid as long as the registry lives. All operations are safe from any
// number of threads. Metric and label names are fixed by the program, so a
// name the format does not allow is a programming error and aborts.
#ifndef PLATFORM_METRICS_H_
#define PLATFORM_METRICS_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace prometheus {
class Counter;
class Gauge;
class Histogram;
class Registry;
template <typename T>
class Family;
}  // namespace prometheus

namespace platform::metrics {

using Labels = std::map<std::string, std::string>;

// The Content-Type of Exposition()'s text.
inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

class Counter {
 public:
  explicit Counter(prometheus::Counter& counter) : counter_(&counter) {}
  void Inc(double by = 1.0);
  double Value() const;

 private:
  prometheus::Counter* counter_;
};

class Gauge {
 public:
  explicit Gauge(prometheus::Gauge& gauge) : gauge_(&gauge) {}
  void Inc();
  void Dec();
  void Set(double value);
  double Value() const;

 private:
  prometheus::Gauge* gauge_;
};

class Histogram {
 public:
  explicit Histogram(prometheus::Histogram& histogram) : histogram_(&histogram) {}
  void Observe(double value);

 private:
  prometheus::Histogram* histogram_;
};

// A counter name with one series per set of label values.
class CounterFamily {
 public:
  explicit CounterFamily(prometheus::Family<prometheus::Counter>& family) : family_(&family) {}
  // The series for `labels`, made on first use.
  Counter With(const Labels& labels) const;

 private:
  prometheus::Family<prometheus::Counter>* family_;
};

class HistogramFamily {
 public:
  HistogramFamily(prometheus::Family<prometheus::Histogram>& family, std::vector<double> bounds)
      : family_(&family), bounds_(std::move(bounds)) {}
  Histogram With(const Labels& labels) const;

 private:
  prometheus::Family<prometheus::Histogram>* family_;
  std::vector<double> bounds_;
};

class Registry {
 public:
  Registry();
  ~Registry();
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  CounterFamily Counters(const std::string& name, const std::string& help);
  // A gauge, without labels or with fixed ones.
  Gauge AddGauge(const std::string& name, const std::string& help, const Labels& labels = {});
  // `bounds` are the upper bounds of the buckets, increasing; the +Inf
  // bucket is implied.
  HistogramFamily Histograms(const std::string& name, const std::string& help,
                             std::vector<double> bounds);

  // Every metric of the registry, in the text exposition format 0.0.4.
  std::string Exposition() const;

 private:
  std::shared_ptr<prometheus::Registry> registry_;
};

}  // namespace platform::metrics

#endif  // PLATFORM_METRICS_H_
