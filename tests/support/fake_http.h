// The connection's side of a request for tests of single handlers: a body
// handed out in pieces, and a streamed response's bytes kept as sent.
#ifndef TESTS_SUPPORT_FAKE_HTTP_H_
#define TESTS_SUPPORT_FAKE_HTTP_H_

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "platform/http/message.h"

namespace noven_test {

// Hands out a fixed body in pieces of at most `piece` bytes, counting what
// the handler asked for.
class FakeBody : public platform::http::BodyReader {
 public:
  FakeBody(std::string body, std::size_t piece) : body_(std::move(body)), piece_(piece) {}
  platform::Result<std::size_t> Read(char* out, std::size_t size) override {
    std::size_t n = std::min({size, piece_, body_.size() - offset_});
    std::copy_n(body_.data() + offset_, n, out);
    offset_ += n;
    return n;
  }
  std::size_t consumed() const { return offset_; }

 private:
  std::string body_;
  std::size_t piece_;
  std::size_t offset_ = 0;
};

// The connection's side of a streamed response, keeping what was sent;
// sends fail from the first one that holds `fail_at` on.
class RecordingStream final : public platform::http::ResponseStream {
 public:
  explicit RecordingStream(std::string fail_at) : fail_at_(std::move(fail_at)) {}

  platform::Status Start(const platform::http::ResponseWriter&) override {
    if (failing_) return platform::Fail("the client is gone");
    return {};
  }
  platform::Status Send(std::string_view piece) override {
    if (!fail_at_.empty() && piece.find(fail_at_) != std::string_view::npos) failing_ = true;
    if (failing_) return platform::Fail("the client is gone");
    sent_.append(piece);
    return {};
  }
  const std::string& sent() const { return sent_; }

 private:
  std::string fail_at_;
  bool failing_ = false;
  std::string sent_;
};

}  // namespace noven_test

#endif  // TESTS_SUPPORT_FAKE_HTTP_H_
