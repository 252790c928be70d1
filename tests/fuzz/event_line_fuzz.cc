// Event fields written from arbitrary keys, texts, integers and booleans
// stay on one line, and the tests' strict reader (support/logfmt_reader.h)
// gets every key and value back in order: bare tokens hold nothing that
// would need quoting, and quoted ones hold no raw control characters.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "platform/kv_line.h"
#include "support/logfmt_reader.h"

namespace {

namespace kv = platform::kv;
using Field = noven_test::LogField;

constexpr std::size_t kMaxAttrs = 32;

std::string Show(const kv::Value& v) {
  if (v.is_text()) return std::get<std::string>(v.get());
  if (const auto* n = std::get_if<std::int64_t>(&v.get())) return std::to_string(*n);
  return std::get<bool>(v.get()) ? "true" : "false";
}

// Keys and values in the order the line must hold them.
std::vector<Field> ExpectedFields(std::string_view event, const std::vector<kv::Value>& attrs) {
  std::vector<Field> fields = {{"msg", std::string(event)}};
  for (std::size_t i = 0; i < attrs.size();) {
    if (attrs[i].is_text() && i + 1 < attrs.size()) {
      fields.emplace_back(Show(attrs[i]), Show(attrs[i + 1]));
      i += 2;
    } else {
      fields.emplace_back("!BADKEY", Show(attrs[i]));
      i += 1;
    }
  }
  return fields;
}

std::vector<kv::Value> ConsumeAttrs(FuzzedDataProvider& provider) {
  std::vector<kv::Value> attrs;
  while (provider.remaining_bytes() > 0 && attrs.size() < kMaxAttrs) {
    switch (provider.ConsumeIntegralInRange(0, 3)) {
      case 0:
        attrs.emplace_back(provider.ConsumeIntegral<std::int64_t>());
        break;
      case 1:
        attrs.emplace_back(provider.ConsumeBool());
        break;
      default:
        attrs.emplace_back(provider.ConsumeRandomLengthString());
        break;
    }
  }
  return attrs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const std::string event = provider.ConsumeRandomLengthString();
  const std::vector<kv::Value> attrs = ConsumeAttrs(provider);

  std::string line;
  kv::AppendField(line, "msg", event);
  kv::AppendAttrs(line, attrs);

  fuzz::Require(line.find_first_of("\r\n") == std::string::npos,
                "an event line holds a raw line break");
  const auto parsed = noven_test::ReadLogLine(line);
  fuzz::Require(parsed.has_value(), "an event line does not parse back");
  fuzz::Require(*parsed == ExpectedFields(event, attrs),
                "an event line parses back to other keys or values");
  return 0;
}
