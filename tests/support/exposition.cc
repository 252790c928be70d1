/*
 * Parses a metrics text line by line into samples and types, and collects rule breaches as text
 * instead of stopping at the first. ParseExposition reads HELP and TYPE comments itself and gives
 * sample lines to LineParser, then FamilyOf ties each sample to a family through the types read so
 * far. Once the last line is in, CheckHistograms goes over the stored samples, because its rules
 * span several lines. A line that fails to parse is reported and left out, so the histogram checks
 * see only samples that parsed.
 */
#include "support/exposition.h"

#include <cmath>
#include <cstdlib>
#include <set>
#include <sstream>

namespace noven_test {

namespace {

// Metric names may hold colons, label names may not; the flag picks the rule.
bool IsNameStart(char c, bool colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
}
bool IsNameChar(char c, bool colon) { return IsNameStart(c, colon) || (c >= '0' && c <= '9'); }

bool IsName(std::string_view s, bool colon) {
  if (s.empty() || !IsNameStart(s[0], colon)) return false;
  for (char c : s) {
    if (!IsNameChar(c, colon)) return false;
  }
  return true;
}

std::optional<double> ParseNumber(std::string_view s) {
  if (s == "+Inf" || s == "Inf") return INFINITY;
  if (s == "-Inf") return -INFINITY;
  if (s == "NaN") return NAN;
  std::string text(s);
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  // strtod stops at the first character it cannot use, so for 12x the end pointer falls short of
  // the text's end and the value is refused.
  if (text.empty() || end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

// The family a sample belongs to: histogram samples carry a suffix.
std::string FamilyOf(const std::string& name, const std::map<std::string, std::string>& types) {
  for (std::string_view suffix : {"_bucket", "_sum", "_count"}) {
    if (name.size() > suffix.size() && name.ends_with(suffix)) {
      std::string base = name.substr(0, name.size() - suffix.size());
      auto it = types.find(base);
      // The suffix is cut only when the shorter name has a histogram or summary TYPE: lat_sum
      // belongs to lat if lat is a histogram, but a counter named jobs_count stays its own family.
      if (it != types.end() && (it->second == "histogram" || it->second == "summary")) return base;
    }
  }
  return name;
}

// Parses one sample line; it keeps only a view, so the text must outlive the parser.
class LineParser {
 public:
  explicit LineParser(std::string_view line) : s_(line) {}

  // name{label="value",...} value
  std::optional<Sample> ParseSample(std::string& problem) {
    Sample sample;
    std::size_t i = 0;
    while (i < s_.size() && s_[i] != '{' && s_[i] != ' ') ++i;
    sample.name = std::string(s_.substr(0, i));
    if (!IsName(sample.name, true)) return Fail(problem, "bad metric name");
    if (i < s_.size() && s_[i] == '{') {
      ++i;
      while (i < s_.size() && s_[i] != '}') {
        std::size_t eq = s_.find('=', i);
        if (eq == std::string_view::npos) return Fail(problem, "label without '='");
        std::string label(s_.substr(i, eq - i));
        if (!IsName(label, false)) return Fail(problem, "bad label name '" + label + "'");
        i = eq + 1;
        if (i >= s_.size() || s_[i] != '"') return Fail(problem, "unquoted label value");
        ++i;
        std::string value;
        // Walks the quoted value one character at a time and undoes its escapes, so a brace, a
        // comma or an escaped quote inside it does not end the label: "a\"b" yields a"b.
        for (;; ++i) {
          if (i >= s_.size()) return Fail(problem, "unterminated label value");
          if (s_[i] == '"') break;
          if (s_[i] == '\\') {
            ++i;
            if (i >= s_.size()) return Fail(problem, "dangling escape");
            if (s_[i] == 'n') {
              value += '\n';
            } else if (s_[i] == '\\' || s_[i] == '"') {
              value += s_[i];
            } else {
              return Fail(problem, "unknown escape in label value");
            }
          } else {
            value += s_[i];
          }
        }
        ++i;  // the closing quote
        // emplace refuses a key already present, which is how a repeated label shows.
        if (!sample.labels.emplace(label, value).second) {
          return Fail(problem, "label '" + label + "' repeated");
        }
        // A comma may also stand right before the closing brace.
        if (i < s_.size() && s_[i] == ',') ++i;
      }
      if (i >= s_.size()) return Fail(problem, "unterminated label set");
      ++i;  // '}'
    }
    if (i >= s_.size() || s_[i] != ' ') return Fail(problem, "no space before the value");
    std::string_view rest = s_.substr(i + 1);
    // An optional timestamp follows the value.
    std::string_view value = rest.substr(0, rest.find(' '));
    std::optional<double> v = ParseNumber(value);
    if (!v) return Fail(problem, "bad value '" + std::string(value) + "'");
    sample.value = *v;
    return sample;
  }

 private:
  static std::optional<Sample> Fail(std::string& problem, std::string what) {
    problem = std::move(what);
    return std::nullopt;
  }
  std::string_view s_;
};

void CheckHistograms(Exposition& out) {
  // Per histogram and label set (without "le"): the buckets in order.
  struct Series {
    std::vector<std::pair<double, double>> buckets;  // le, count
    std::optional<double> count, sum;
  };
  std::map<std::pair<std::string, SampleLabels>, Series> series;
  for (const Sample& s : out.samples) {
    std::string family = FamilyOf(s.name, out.types);
    if (out.types[family] != "histogram") continue;
    SampleLabels labels = s.labels;
    // The buckets of one series differ only in le, so dropping it makes them share a key with
    // their _sum and _count.
    labels.erase("le");
    Series& h = series[{family, labels}];
    if (s.name == family + "_bucket") {
      auto le = s.labels.find("le");
      std::optional<double> bound = le == s.labels.end() ? std::nullopt : ParseNumber(le->second);
      if (!bound) {
        out.problems.push_back(s.name + ": bucket without a numeric le");
        continue;
      }
      h.buckets.emplace_back(*bound, s.value);
    } else if (s.name == family + "_count") {
      h.count = s.value;
    } else if (s.name == family + "_sum") {
      h.sum = s.value;
    } else {
      out.problems.push_back(s.name + ": sample of histogram " + family + " without a suffix");
    }
  }
  for (const auto& [key, h] : series) {
    const std::string& name = key.first;
    if (!h.count || !h.sum) out.problems.push_back(name + ": _count or _sum missing");
    if (h.buckets.empty() || !std::isinf(h.buckets.back().first)) {
      out.problems.push_back(name + ": the last bucket is not le=\"+Inf\"");
      continue;
    }
    for (std::size_t i = 1; i < h.buckets.size(); ++i) {
      // Negated so that a NaN bound, for which the comparison is false, is reported too.
      if (!(h.buckets[i].first > h.buckets[i - 1].first)) {
        out.problems.push_back(name + ": bucket bounds do not rise");
      }
      // Equal neighbours are fine: counts 1, 3, 3 pass, while 3, 1 do not.
      if (h.buckets[i].second < h.buckets[i - 1].second) {
        out.problems.push_back(name + ": buckets are not cumulative");
      }
    }
    // The +Inf bucket takes in every observation, so it must equal the total.
    if (h.count && h.buckets.back().second != *h.count) {
      out.problems.push_back(name + ": +Inf bucket differs from _count");
    }
  }
}

}  // namespace

std::optional<double> Exposition::Value(std::string_view name, const SampleLabels& labels) const {
  for (const Sample& s : samples) {
    // Labels must match as a whole map, so a bucket is found only when le is given as well.
    if (s.name == name && s.labels == labels) return s.value;
  }
  return std::nullopt;
}

Exposition ParseExposition(std::string_view text) {
  Exposition out;
  std::set<std::string> helped, finished;
  std::string current;  // the family whose samples are being read
  std::istringstream lines{std::string(text)};
  std::string line;
  int number = 0;
  auto problem = [&](const std::string& what) {
    out.problems.push_back("line " + std::to_string(number) + ": " + what + ": " + line);
  };
  while (std::getline(lines, line)) {
    ++number;
    if (line.empty()) continue;
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
      std::string_view rest = std::string_view(line).substr(7);
      std::string name(rest.substr(0, rest.find(' ')));
      if (!IsName(name, true)) problem("bad metric name in comment");
      // Both prefixes are seven characters long and differ first at index 2, H or T.
      if (line[2] == 'H') {
        if (!helped.insert(name).second) problem("second HELP");
        continue;
      }
      std::string type(rest.substr(rest.find(' ') + 1));
      static const std::set<std::string> kTypes = {"counter", "gauge", "histogram", "summary",
                                                   "untyped"};
      if (!kTypes.contains(type)) problem("unknown type");
      if (out.types.contains(name)) problem("second TYPE");
      out.types[name] = type;
      continue;
    }
    if (line.starts_with("#")) continue;
    std::string why;
    std::optional<Sample> sample = LineParser(line).ParseSample(why);
    if (!sample) {
      problem(why);
      continue;
    }
    // Uses the TYPE lines seen so far, so a lat_bucket ahead of its TYPE counts as a family of its
    // own and is reported.
    std::string family = FamilyOf(sample->name, out.types);
    if (!out.types.contains(family)) problem("sample before its TYPE");
    if (!helped.contains(family)) problem("sample without HELP");
    if (family != current) {
      // A family is finished once another one starts; for samples of a, b, a the third line is
      // reported.
      if (finished.contains(family)) problem("samples of one family are not together");
      if (!current.empty()) finished.insert(current);
      current = family;
    }
    out.samples.push_back(std::move(*sample));
  }
  CheckHistograms(out);
  return out;
}

}  // namespace noven_test
