#include "platform/json_reader.h"

#include <utf8proc.h>

#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <exception>
#include <optional>

#include "platform/json_surrogates.h"

namespace platform::json {
namespace {

// The code point starting at `text[i]` and its length; a byte that does not
// start a valid UTF-8 sequence is reported as -1 with length 1.
std::pair<utf8proc_int32_t, std::size_t> DecodeAt(std::string_view text, std::size_t i) {
  utf8proc_int32_t code = -1;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                        static_cast<utf8proc_ssize_t>(text.size() - i), &code);
  if (n <= 0) return {-1, 1};
  return {code, static_cast<std::size_t>(n)};
}

// Replaces each byte that is not part of valid UTF-8 with U+FFFD.
std::string ReplaceInvalidUtf8(std::string text) {
  std::size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  if (i == text.size()) return text;  // the usual case: plain ASCII

  std::string out(text, 0, i);
  out.reserve(text.size() + 8);
  while (i < text.size()) {
    auto [code, size] = DecodeAt(text, i);
    if (code < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(text, i, size);
    }
    i += size;
  }
  return out;
}

// Simple case folding, one code point against another.
bool SameLetterIgnoringCase(utf8proc_int32_t a, utf8proc_int32_t b) {
  return a == b || utf8proc_tolower(a) == utf8proc_tolower(b) ||
         utf8proc_toupper(a) == utf8proc_toupper(b);
}

bool EqualIgnoringCase(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    auto [ca, na] = DecodeAt(a, i);
    auto [cb, nb] = DecodeAt(b, j);
    if (ca < 0 || cb < 0) {
      if (a[i] != b[j]) return false;
    } else if (!SameLetterIgnoringCase(ca, cb)) {
      return false;
    }
    i += na;
    j += nb;
  }
  return i == a.size() && j == b.size();
}

// Receives the events of Boost's parser and routes each value to the sink
// that wants it. Values no sink wants are walked through and dropped.
class Router {
 public:
  static constexpr std::size_t max_array_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_object_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_string_size = static_cast<std::size_t>(-1);
  static constexpr std::size_t max_key_size = static_cast<std::size_t>(-1);

  using error_code = boost::json::error_code;
  using string_view = boost::json::string_view;

  explicit Router(Sink& root) : root_(root) {}

  // The refusal of a sink, if one stopped the parse.
  std::optional<Error>& refusal() { return refusal_; }

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }

  bool on_object_begin(error_code& ec) {
    Sink* sink = NextTarget();
    frames_.push_back({sink, false});
    return !sink || Check(sink->OnObjectBegin(), ec);
  }
  bool on_object_end(std::size_t, error_code& ec) {
    Sink* sink = frames_.back().sink;
    frames_.pop_back();
    return !sink || Check(sink->OnObjectEnd(), ec);
  }
  bool on_array_begin(error_code& ec) {
    Sink* sink = NextTarget();
    frames_.push_back({sink, true});
    return !sink || Check(sink->OnArrayBegin(), ec);
  }
  bool on_array_end(std::size_t, error_code& ec) {
    Sink* sink = frames_.back().sink;
    frames_.pop_back();
    return !sink || Check(sink->OnArrayEnd(), ec);
  }

  // Text that no sink will see is not collected: a skipped value may be far
  // larger than anything the records hold.
  bool on_key_part(string_view s, std::size_t, error_code&) {
    if (frames_.back().sink) CollectKey(s);
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    Sink* object = frames_.back().sink;
    if (object) CollectKey(s);
    if (!object || key_too_long_) {
      key_too_long_ = false;
      text_.clear();
      key_target_ = nullptr;
      return true;
    }
    std::string key = ReplaceInvalidUtf8(std::move(text_));
    text_.clear();
    key_target_ = object->OnKey(key);
    return true;
  }

  bool on_string_part(string_view s, std::size_t, error_code& ec) {
    if (!StringWanted()) return true;
    text_.append(s.data(), s.size());
    return WithinLimit(ec);
  }
  bool on_string(string_view s, std::size_t, error_code& ec) {
    if (!StringWanted()) {
      NextTarget();
      return true;
    }
    text_.append(s.data(), s.size());
    if (!WithinLimit(ec)) return false;
    std::string value = ReplaceInvalidUtf8(std::move(text_));
    text_.clear();
    Sink* sink = NextTarget();
    return !sink || Check(sink->OnString(std::move(value)), ec);
  }

  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t v, string_view, error_code& ec) {
    return OnNumber(static_cast<double>(v), ec);
  }
  bool on_uint64(std::uint64_t v, string_view, error_code& ec) {
    return OnNumber(static_cast<double>(v), ec);
  }
  bool on_double(double v, string_view, error_code& ec) { return OnNumber(v, ec); }

  bool on_bool(bool value, error_code& ec) {
    Sink* sink = NextTarget();
    return !sink || Check(sink->OnBool(value), ec);
  }

  // Null leaves its target as it was. Inside an array it still takes its
  // place, so the element is created and stays empty.
  bool on_null(error_code&) {
    NextTarget();
    return true;
  }

  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

 private:
  bool OnNumber(double value, error_code& ec) {
    Sink* sink = NextTarget();
    return !sink || Check(sink->OnNumber(value), ec);
  }

  // Record keys are short, and case folding at most triples a key's length,
  // so a key longer than this matches no field and is not collected.
  static constexpr std::size_t kLongestMatchableKey = 4096;

  void CollectKey(string_view s) {
    if (key_too_long_) return;
    if (text_.size() + s.size() > kLongestMatchableKey) {
      key_too_long_ = true;
      return;
    }
    text_.append(s.data(), s.size());
  }

  // Whether the string being read will reach a sink, asked without
  // choosing that sink yet.
  bool StringWanted() const {
    if (frames_.empty()) return true;
    const Frame& top = frames_.back();
    return top.is_array ? top.sink != nullptr : key_target_ != nullptr;
  }

  // Checks the text collected so far against the limit of the sink that
  // will take it. Inside an array that sink is made only when the value is
  // complete, so there the sink's own OnString is the only check.
  bool WithinLimit(error_code& ec) {
    const Sink* target = nullptr;
    if (frames_.empty()) {
      target = &root_;
    } else if (!frames_.back().is_array) {
      target = key_target_;
    }
    if (target == nullptr || text_.size() <= target->StringLimit()) return true;
    const std::size_t limit = target->StringLimit();
    text_.clear();
    return Check(std::unexpected(StringTooLong(limit)), ec);
  }

  // The sink of the value that starts now, or nullptr when it is skipped.
  Sink* NextTarget() {
    if (frames_.empty()) return &root_;
    const Frame& top = frames_.back();
    // Inside an object the key has already chosen the sink.
    if (!top.is_array) return std::exchange(key_target_, nullptr);
    return top.sink ? top.sink->OnElement() : nullptr;
  }

  bool Check(Status status, error_code& ec) {
    if (status) return true;
    refusal_ = std::move(status.error());
    ec = boost::json::error::exception;
    return false;
  }

  struct Frame {
    Sink* sink;  // nullptr while the container is skipped
    bool is_array;
  };

  Sink& root_;
  std::vector<Frame> frames_;
  Sink* key_target_ = nullptr;
  bool key_too_long_ = false;
  std::string text_;
  std::optional<Error> refusal_;
};

// Skipped values may nest deeper than any record we decode, but the parser
// recurses once per level on the caller's stack, and request threads run
// on small stacks: a thousand levels is far beyond any real document.
boost::json::parse_options ParseOptions() {
  boost::json::parse_options options;
  options.max_depth = 1000;
  options.allow_invalid_utf8 = true;  // repaired per byte in Router
  return options;
}

std::string ParseErrorText(const boost::json::error_code& ec) {
  if (ec == boost::json::error::incomplete) return "unexpected end of JSON input";
  return ec.message();
}

}  // namespace

struct FirstValueDecoder::Impl {
  explicit Impl(Sink& root) : parser(ParseOptions(), root) {}

  // Hands the rewritten pieces of `chunk` to the parser and returns how many
  // bytes of it the value took. Bytes held back are taken: they lie inside a
  // string, so the value goes on past them.
  Result<std::size_t> Feed(std::string_view chunk) {
    const std::size_t held_before = filter.held();
    filter.Start(chunk);
    std::size_t written = 0;
    for (auto piece = filter.Next(); !piece.empty(); piece = filter.Next()) {
      auto used = Write(piece, /*more=*/true);
      if (!used) return used;
      written += *used;
      // Pieces map byte for byte onto the input, held bytes coming first.
      if (parser.done()) return written - held_before;
    }
    return chunk.size();
  }

  // The stream has ended: releases the held bytes, then lets the parser
  // complete the value or report it cut short.
  Status Finish() {
    filter.End();
    for (auto piece = filter.Next(); !piece.empty(); piece = filter.Next()) {
      auto used = Write(piece, /*more=*/true);
      if (!used) return std::unexpected(used.error());
    }
    static constexpr char kNothing[] = "";
    auto used = Write(std::string_view(kNothing, 0), /*more=*/false);
    if (!used) return std::unexpected(used.error());
    return Ok();
  }

  // Hands bytes to the parser; `more` is false once the stream has ended.
  Result<std::size_t> Write(std::string_view bytes, bool more) {
    if (failure) return std::unexpected(*failure);
    boost::json::error_code ec;
    std::size_t used = 0;
    try {
      used = parser.write_some(more, bytes.data(), bytes.size(), ec);
    } catch (const std::exception& e) {
      failure = Error(std::string("json: ") + e.what());
      return std::unexpected(*failure);
    }
    if (ec) {
      auto& refusal = parser.handler().refusal();
      failure = refusal ? std::move(*refusal) : Error(ParseErrorText(ec));
      return std::unexpected(*failure);
    }
    return used;
  }

  boost::json::basic_parser<Router> parser;
  // Boost.JSON refuses lone surrogate escapes outright; they are rewritten
  // on the way in so that they decode to U+FFFD instead.
  LoneSurrogateFilter filter;
  std::optional<Error> failure;
};

FirstValueDecoder::FirstValueDecoder(Sink& root) : impl_(std::make_unique<Impl>(root)) {}

FirstValueDecoder::~FirstValueDecoder() = default;

Result<std::size_t> FirstValueDecoder::Feed(std::string_view chunk) {
  if (impl_->failure) return std::unexpected(*impl_->failure);
  if (Done() || chunk.empty()) return 0;
  return impl_->Feed(chunk);
}

Status FirstValueDecoder::Finish() {
  if (impl_->failure) return std::unexpected(*impl_->failure);
  if (Done()) return Ok();
  return impl_->Finish();
}

bool FirstValueDecoder::Done() const { return !impl_->failure && impl_->parser.done(); }

Status DecodeFirstValue(std::string_view text, Sink& root) {
  FirstValueDecoder decoder(root);
  auto used = decoder.Feed(text);
  if (!used) return std::unexpected(used.error());
  return decoder.Finish();
}

Status Sink::KindError(std::string_view kind) const {
  return Fail("json: cannot decode " + std::string(kind) + " into " + std::string(what()));
}

Status Sink::OnString(std::string) { return KindError("string"); }
Status Sink::OnNumber(double) { return KindError("number"); }
Status Sink::OnBool(bool) { return KindError("bool"); }
Status Sink::OnObjectBegin() { return KindError("object"); }
Sink* Sink::OnKey(std::string_view) { return nullptr; }
Status Sink::OnObjectEnd() { return Ok(); }
Status Sink::OnArrayBegin() { return KindError("array"); }
Sink* Sink::OnElement() { return nullptr; }
Status Sink::OnArrayEnd() { return Ok(); }

std::size_t Sink::StringLimit() const { return SIZE_MAX; }

Error StringTooLong(std::size_t limit) {
  return Error("string longer than " + std::to_string(limit) + " bytes");
}

Status StringSink::OnString(std::string value) {
  // Repairing invalid UTF-8 can lengthen a value that passed while it was
  // read, so the limit is checked again on what the target would hold.
  if (value.size() > limit_) return std::unexpected(StringTooLong(limit_));
  *target_ = std::move(value);
  return Ok();
}

Status CountSink::OnNumber(double value) {
  // A count is never worth failing a whole value over: one that cannot be
  // a count leaves the target as it was. Past 2^53 doubles lose precision,
  // far beyond any count that travels in JSON.
  if (value >= 0 && value <= 9.0e15) *target_ = static_cast<std::int64_t>(value);
  return Ok();
}

Sink* ObjectSink::OnKey(std::string_view key) {
  for (const auto& [name, sink] : fields_) {
    if (name == key) return sink;
  }
  for (const auto& [name, sink] : fields_) {
    if (EqualIgnoringCase(name, key)) return sink;
  }
  return nullptr;
}

}  // namespace platform::json
