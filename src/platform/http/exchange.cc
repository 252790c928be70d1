/*
 * Judges a request by its parsed header, turns it into the Request a handler gets, and builds
 * plain-text refusals. The checks only read the parser and return a verdict, leaving the caller to
 * act on it. The body reader is held by pointer, so it must outlive the Request.
 */
#include "platform/http/exchange.h"

#include <iterator>
#include <string>

#include <boost/beast/core/string.hpp>

#include "platform/http/response_io.h"

namespace platform::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

bool HasFoldedLine(std::string_view header) {
  return header.find("\n ") != std::string_view::npos ||
         header.find("\n\t") != std::string_view::npos;
}

unsigned FramingRefusal(const RequestParser& parser) {
  const auto& message = parser.get();
  std::size_t codings = 0;
  std::string_view coding;
  for (const auto& field : message) {
    if (field.name() == bhttp::field::transfer_encoding) {
      ++codings;
      coding = field.value();
    }
  }
  if (codings == 0) return 0;
  // Given both a length and a coding, two readers could disagree on where the body ends. This test
  // precedes the coding's: gzip with a Content-Length gets 400, not 501.
  if (message.count(bhttp::field::content_length) > 0) return 400;
  if (message.version() < 11) return 400;
  // The field value is compared whole, so "Chunked" passes but "gzip, chunked" gets 501.
  if (codings > 1 || !beast::iequals(coding, "chunked")) return 501;
  return 0;
}

bool HostIsMissingOrRepeated(const RequestParser& parser) {
  const auto& message = parser.get();
  std::size_t hosts = message.count(bhttp::field::host);
  return hosts > 1 || (hosts == 0 && message.version() >= 11);
}

Request MakeRequest(const RequestParser& parser, RequestTarget target, BodyReader& body) {
  Request request;
  const auto& message = parser.get();
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  request.path = std::move(target.path);
  request.raw_path = std::move(target.raw_path);
  request.query = std::move(target.query);
  request.headers.reserve(static_cast<std::size_t>(std::distance(message.begin(), message.end())));
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  request.body = &body;
  return request;
}

bool HoldsLaterRequests(const RequestParser& parser, std::size_t buffered) {
  if (parser.is_done()) return buffered > 0;
  // With 10 body bytes still to come, 10 buffered give false and 11 give true.
  if (auto left = parser.content_length_remaining()) return buffered > *left;
  return false;
}

ResponseWriter Refusal(unsigned status) {
  ResponseWriter w;
  w.SetHeader("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  w.Write(std::to_string(status) + " " + std::string(ReasonPhrase(status)));
  return w;
}

}  // namespace platform::http
