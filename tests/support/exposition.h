// Reads the Prometheus text exposition format (0.0.4) the way a scraper
// does, and checks the rules a scraper relies on: every family has its
// HELP and TYPE before its samples and its samples together; metric and
// label names are well-formed; label values are quoted with only the
// format's escapes; values are numbers; each histogram's buckets rise in
// "le", are cumulative, end at "+Inf", and +Inf equals _count, with a
// _sum beside it.
#ifndef TESTS_SUPPORT_EXPOSITION_H_
#define TESTS_SUPPORT_EXPOSITION_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace noven_test {

using SampleLabels = std::map<std::string, std::string>;

struct Sample {
  std::string name;  // as written, suffix included (x_bucket, x_count)
  SampleLabels labels;
  double value = 0;
};

struct Exposition {
  std::vector<Sample> samples;
  std::map<std::string, std::string> types;  // family name -> TYPE
  std::vector<std::string> problems;         // rule breaches, with line numbers

  // The value of the sample with exactly this name and these labels.
  std::optional<double> Value(std::string_view name, const SampleLabels& labels = {}) const;
};

Exposition ParseExposition(std::string_view text);

}  // namespace noven_test

#endif  // TESTS_SUPPORT_EXPOSITION_H_
