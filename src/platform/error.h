// Errors are values. An error carries its text and nothing else: wrapping a
// cause copies the cause's text into a new message, so no caller can branch
// on what lies underneath.
#ifndef PLATFORM_ERROR_H_
#define PLATFORM_ERROR_H_

#include <expected>
#include <string>
#include <utility>

namespace platform {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

template <class T>
using Result = std::expected<T, Error>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}

inline Status Ok() { return {}; }

}  // namespace platform

#endif  // PLATFORM_ERROR_H_
