// The path and query of an HTTP request target, and the decoding of their
// percent escapes.
#ifndef PLATFORM_HTTP_REQUEST_TARGET_H_
#define PLATFORM_HTTP_REQUEST_TARGET_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace platform::http {

struct RequestTarget {
  std::string path;      // percent-decoded
  std::string raw_path;  // as sent, escapes kept
  std::string query;     // as sent, without the '?'
};

// Accepts origin form ("/a/b?q"), absolute form ("http://host/a?q", whose
// authority is dropped) and "*". Fails on any other form and on a '%' in
// the path that is not followed by two hexadecimal digits; the query is
// passed on as sent (ParseQuery decodes it).
Result<RequestTarget> ParseRequestTarget(std::string_view target);

// Replaces each "%XY" (two hexadecimal digits) by its byte; '+' stays '+'.
// Fails on a '%' not followed by two hexadecimal digits.
Result<std::string> PercentDecode(std::string_view raw);

// A query's pairs in the order sent.
using QueryValues = std::vector<std::pair<std::string, std::string>>;

// Splits a query at '&' into pairs, each at its first '=' into key and value
// (a pair without '=' has an empty value; empty pairs are skipped), and
// percent-decodes keys and values as the web does, except that '+' stays
// '+' rather than becoming a space. Fails on a bad escape ("%zz", "%4").
Result<QueryValues> ParseQuery(std::string_view query);

}  // namespace platform::http

#endif  // PLATFORM_HTTP_REQUEST_TARGET_H_
