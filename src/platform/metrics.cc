#include "platform/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <sstream>

namespace platform::metrics {

void Counter::Inc(double by) { counter_->Increment(by); }
double Counter::Value() const { return counter_->Value(); }

void Gauge::Inc() { gauge_->Increment(); }
void Gauge::Dec() { gauge_->Decrement(); }
void Gauge::Set(double value) { gauge_->Set(value); }
double Gauge::Value() const { return gauge_->Value(); }

void Histogram::Observe(double value) { histogram_->Observe(value); }

Counter CounterFamily::With(const Labels& labels) const { return Counter(family_->Add(labels)); }

Histogram HistogramFamily::With(const Labels& labels) const {
  return Histogram(family_->Add(labels, bounds_));
}

Registry::Registry() : registry_(std::make_shared<prometheus::Registry>()) {}
Registry::~Registry() = default;

CounterFamily Registry::Counters(const std::string& name, const std::string& help) {
  return CounterFamily(prometheus::BuildCounter().Name(name).Help(help).Register(*registry_));
}

Gauge Registry::AddGauge(const std::string& name, const std::string& help,
                         const Labels& labels) {
  return Gauge(prometheus::BuildGauge().Name(name).Help(help).Register(*registry_).Add(labels));
}

HistogramFamily Registry::Histograms(const std::string& name, const std::string& help,
                                     std::vector<double> bounds) {
  auto& family = prometheus::BuildHistogram().Name(name).Help(help).Register(*registry_);
  return HistogramFamily(family, std::move(bounds));
}

std::string Registry::Exposition() const {
  std::ostringstream out;
  prometheus::TextSerializer().Serialize(out, registry_->Collect());
  return out.str();
}

}  // namespace platform::metrics
