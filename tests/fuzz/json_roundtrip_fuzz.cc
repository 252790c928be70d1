// Texts written by the JSON writer and read back by the reader come back as
// they were, except that each byte outside well-formed UTF-8 becomes
// U+FFFD. The written form keeps the writer's promises: well-formed UTF-8,
// no raw control characters, no raw <, > or &, no raw U+2028 or U+2029.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "platform/json_reader.h"
#include "platform/json_writer.h"

namespace {

namespace json = platform::json;

constexpr std::size_t kMaxTexts = 64;
// The reader skips keys too long to name any field; keys up to this size
// must come back.
constexpr std::size_t kMaxKeyBytes = 1024;

class AppendTextSink : public json::Sink {
 public:
  explicit AppendTextSink(std::vector<std::string>* out) : out_(out) {}
  platform::Status OnString(std::string value) override {
    out_->push_back(std::move(value));
    return platform::Ok();
  }

 protected:
  std::string_view what() const override { return "string"; }

 private:
  std::vector<std::string>* out_;
};

// [text, ..., {key: value, ...}]: array elements, object keys and object
// values each land in their own list.
class DocumentSink : public json::Sink {
 public:
  platform::Status OnArrayBegin() override { return platform::Ok(); }
  json::Sink* OnElement() override { return this; }
  platform::Status OnString(std::string value) override {
    elements.push_back(std::move(value));
    return platform::Ok();
  }
  platform::Status OnObjectBegin() override { return platform::Ok(); }
  json::Sink* OnKey(std::string_view key) override {
    keys.emplace_back(key);
    return &values_sink_;
  }

  std::vector<std::string> elements;
  std::vector<std::string> keys;
  std::vector<std::string> values;

 protected:
  std::string_view what() const override { return "document"; }

 private:
  AppendTextSink values_sink_{&values};
};

void RequireWriterForm(std::string_view written) {
  fuzz::Require(fuzz::IsWellFormedUtf8(written), "the writer produced malformed UTF-8");
  for (char c : written) {
    auto b = static_cast<unsigned char>(c);
    fuzz::Require(b >= 0x20, "the writer left a control character unescaped");
    fuzz::Require(c != '<' && c != '>' && c != '&', "the writer left <, > or & unescaped");
  }
  fuzz::Require(written.find("\xE2\x80\xA8") == std::string_view::npos &&
                    written.find("\xE2\x80\xA9") == std::string_view::npos,
                "the writer left U+2028 or U+2029 unescaped");
}

std::vector<std::string> Repaired(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const std::string& t : texts) out.push_back(fuzz::RepairUtf8(t));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  std::vector<std::string> texts;
  while (provider.remaining_bytes() > 0 && texts.size() < kMaxTexts) {
    texts.push_back(provider.ConsumeRandomLengthString());
  }
  // The first half go into the array; the rest pair up as keys and values.
  const std::size_t half = texts.size() / 2;
  std::vector<std::string> elements(texts.begin(), texts.begin() + half);
  std::vector<std::string> keys;
  std::vector<std::string> values;
  for (std::size_t i = half; i + 1 < texts.size(); i += 2) {
    keys.push_back(texts[i].substr(0, kMaxKeyBytes));
    values.push_back(texts[i + 1]);
  }

  json::Writer writer;
  writer.BeginArray();
  for (const std::string& e : elements) writer.String(e);
  writer.BeginObject();
  for (std::size_t i = 0; i < keys.size(); ++i) writer.Key(keys[i]).String(values[i]);
  writer.EndObject().EndArray();
  const std::string written = writer.Take();
  RequireWriterForm(written);

  DocumentSink sink;
  platform::Status decoded = json::DecodeFirstValue(written, sink);
  fuzz::Require(decoded.has_value(), "the reader refused what the writer wrote");
  fuzz::Require(sink.elements == Repaired(elements), "array texts changed in the round trip");
  fuzz::Require(sink.keys == Repaired(keys), "object keys changed in the round trip");
  fuzz::Require(sink.values == Repaired(values), "object values changed in the round trip");
  return 0;
}
