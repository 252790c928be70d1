// The path and query of an HTTP request target.
#ifndef PLATFORM_REQUEST_TARGET_H_
#define PLATFORM_REQUEST_TARGET_H_

#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::http {

struct RequestTarget {
  std::string path;   // percent-decoded
  std::string query;  // as sent, without the '?'
};

// Accepts origin form ("/a/b?q"), absolute form ("http://host/a?q", whose
// authority is dropped) and "*". Fails on any other form and on a '%' that
// is not followed by two hexadecimal digits.
Result<RequestTarget> ParseRequestTarget(std::string_view target);

}  // namespace platform::http

#endif  // PLATFORM_REQUEST_TARGET_H_
