// Decodes the first JSON value of a byte stream into records, with the
// rules of a lenient record decoder:
//   - an object key matches a field exactly or, failing that, without regard
//     to letter case (Unicode simple folding);
//   - keys that match no field are skipped with their value, whatever it is;
//   - null leaves a field unchanged, at any level;
//   - a value of the wrong kind for its field fails the decoding;
//   - when a key occurs twice the later value stands;
//   - each byte inside a string that is not part of valid UTF-8 becomes
//     U+FFFD, and so does each \u escape of a lone UTF-16 surrogate (pairs
//     decode as usual);
//   - only the first value is read; whatever follows it is not examined.
// The bytes arrive in pieces (Feed), so a caller can stop reading a stream
// as soon as the value is complete.
#ifndef PLATFORM_JSON_READER_H_
#define PLATFORM_JSON_READER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace platform::json {

// Where one JSON value goes. Each hook fails by default with a "cannot
// decode <kind> into <what>" error; a sink overrides the hooks of the kinds
// it accepts. Null never reaches a sink: it leaves the target unchanged.
class Sink {
 public:
  virtual ~Sink() = default;

  virtual Status OnString(std::string value);
  virtual Status OnNumber(double value);
  virtual Status OnBool(bool value);

  virtual Status OnObjectBegin();
  // The sink for the value under `key`, or nullptr to skip that value.
  virtual Sink* OnKey(std::string_view key);
  virtual Status OnObjectEnd();

  virtual Status OnArrayBegin();
  // The sink for the next element, or nullptr to skip it.
  virtual Sink* OnElement();
  virtual Status OnArrayEnd();

  // The longest string this sink takes, in bytes as they arrive. A string
  // under an object key (or at the top) that grows past it fails the
  // decoding while it is still being read, so no more of it is buffered.
  virtual std::size_t StringLimit() const;

 protected:
  // Names the target in error texts, such as "string" or "object".
  virtual std::string_view what() const = 0;
  Status KindError(std::string_view kind) const;
};

// A text field, optionally bounded: a longer value fails the decoding
// with "string longer than <limit> bytes".
class StringSink : public Sink {
 public:
  explicit StringSink(std::string* target, std::size_t limit = SIZE_MAX)
      : target_(target), limit_(limit) {}
  Status OnString(std::string value) override;
  std::size_t StringLimit() const override { return limit_; }

 protected:
  std::string_view what() const override { return "string"; }

 private:
  std::string* target_;
  std::size_t limit_;
};

// The error of a string past its sink's limit.
Error StringTooLong(std::size_t limit);

// A count: a number from 0 to about 9e15, kept as an integer (fractions
// dropped). Any other number leaves the target unchanged.
class CountSink : public Sink {
 public:
  explicit CountSink(std::int64_t* target) : target_(target) {}
  Status OnNumber(double value) override;

 protected:
  std::string_view what() const override { return "count"; }

 private:
  std::int64_t* target_;
};

// A record: named fields, each with its own sink.
class ObjectSink : public Sink {
 public:
  using Field = std::pair<std::string_view, Sink*>;
  explicit ObjectSink(std::vector<Field> fields) : fields_(std::move(fields)) {}

  Status OnObjectBegin() override { return Ok(); }
  Sink* OnKey(std::string_view key) override;
  Status OnObjectEnd() override { return Ok(); }

 protected:
  std::string_view what() const override { return "object"; }

 private:
  std::vector<Field> fields_;
};

// A list of records: each element appends a fresh T and decodes into it
// through the binding that `make` builds for it (by default Binding(T*)).
template <class T, class Binding>
class ListSink : public Sink {
 public:
  using MakeBinding = std::function<std::unique_ptr<Binding>(T*)>;

  explicit ListSink(
      std::vector<T>* target, MakeBinding make = [](T* t) { return std::make_unique<Binding>(t); })
      : target_(target), make_(std::move(make)) {}

  Status OnArrayBegin() override {
    target_->clear();
    return Ok();
  }
  Sink* OnElement() override {
    target_->emplace_back();
    binding_ = make_(&target_->back());
    return binding_->sink();
  }
  Status OnArrayEnd() override { return Ok(); }

 protected:
  std::string_view what() const override { return "array"; }

 private:
  std::vector<T>* target_;
  MakeBinding make_;
  std::unique_ptr<Binding> binding_;
};

// Decodes the first JSON value fed to it into `root`.
class FirstValueDecoder {
 public:
  explicit FirstValueDecoder(Sink& root);
  ~FirstValueDecoder();
  FirstValueDecoder(const FirstValueDecoder&) = delete;
  FirstValueDecoder& operator=(const FirstValueDecoder&) = delete;

  // Consumes the bytes of `chunk` that belong to the first value and
  // returns how many it used; fewer than chunk.size() only once Done().
  // Fails on malformed JSON or a value the sinks refuse.
  Result<std::size_t> Feed(std::string_view chunk);

  // The stream has ended: completes a value that needed its end (a
  // top-level number) or fails because the value is missing or cut short.
  Status Finish();

  // The first value is complete.
  bool Done() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Decodes the first value of a whole text.
Status DecodeFirstValue(std::string_view text, Sink& root);

}  // namespace platform::json

#endif  // PLATFORM_JSON_READER_H_
