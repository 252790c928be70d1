#include "noven/upstream_refusal.h"

#include "platform/json_reader.h"

namespace noven {

namespace {

namespace json = platform::json;

// The places a provider puts its message: OpenAI's error.message (also
// vLLM's, llama.cpp's, Groq's...), a bare error string, vLLM's older
// top-level message, and FastAPI's detail.
class ReasonBinding {
 public:
  ReasonBinding()
      : error_message_(&error_message_text_),
        error_object_({{"message", &error_message_}}),
        error_(&error_text_, &error_object_),
        message_(&message_text_),
        detail_(&detail_text_),
        root_({{"error", &error_}, {"message", &message_}, {"detail", &detail_}}) {}

  json::Sink& sink() { return root_; }

  std::string Best() const {
    for (const std::string* found :
         {&error_message_text_, &error_text_, &message_text_, &detail_text_}) {
      if (!found->empty()) return *found;
    }
    return {};
  }

 private:
  // "error" holds either an object or a string.
  class EitherSink final : public json::Sink {
   public:
    EitherSink(std::string* text, json::Sink* object) : text_(text), object_(object) {}
    platform::Status OnString(std::string value) override {
      *text_ = std::move(value);
      return platform::Ok();
    }
    platform::Status OnObjectBegin() override { return object_->OnObjectBegin(); }
    json::Sink* OnKey(std::string_view key) override { return object_->OnKey(key); }
    platform::Status OnObjectEnd() override { return object_->OnObjectEnd(); }

   protected:
    std::string_view what() const override { return "error"; }

   private:
    std::string* text_;
    json::Sink* object_;
  };

  std::string error_message_text_, error_text_, message_text_, detail_text_;
  json::StringSink error_message_;
  json::ObjectSink error_object_;
  EitherSink error_;
  json::StringSink message_;
  json::StringSink detail_;
  json::ObjectSink root_;
};

std::string ProviderMessage(std::string_view body) {
  ReasonBinding binding;
  if (json::DecodeFirstValue(body, binding.sink())) {
    std::string best = binding.Best();
    if (!best.empty()) return best;
  }
  return std::string(body);
}

void FlattenToOneLine(std::string& text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
}

// Cuts at most `limit` bytes without splitting a UTF-8 sequence.
void CutAtCharacter(std::string& text, std::size_t limit) {
  if (text.size() <= limit) return;
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
}

}  // namespace

std::string MaskSecretRuns(std::string_view text, std::string_view secret, std::size_t shortest) {
  std::string masked(text);
  if (secret.size() < shortest) return masked;
  // The longest run of `text` from each position that `secret` holds; the
  // texts are a few KiB and keys a few hundred bytes, so plain search does.
  for (std::size_t from = 0; from + shortest <= text.size(); ++from) {
    std::size_t longest = 0;
    for (std::size_t length = shortest; from + length <= text.size(); ++length) {
      if (secret.find(text.substr(from, length)) == std::string_view::npos) break;
      longest = length;
    }
    for (std::size_t i = from; i < from + longest; ++i) masked[i] = '*';
  }
  return masked;
}

std::string RefusalReason(std::string_view body, std::string_view key) {
  std::string reason = MaskSecretRuns(ProviderMessage(body), key);
  FlattenToOneLine(reason);
  CutAtCharacter(reason, kRefusalReasonBytes);
  return reason;
}

}  // namespace noven
