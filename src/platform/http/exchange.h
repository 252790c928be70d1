// What both sides of a connection need to know of one request and its
// answer: the request's parser, how it is judged before any handler sees it,
// the Request a handler is given, and what becomes of the connection after.
#ifndef PLATFORM_HTTP_EXCHANGE_H_
#define PLATFORM_HTTP_EXCHANGE_H_

#include <cstddef>
#include <string_view>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "platform/http/message.h"
#include "platform/http/request_target.h"

namespace platform::http {

using RequestParser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// What the connection does once a request has been answered: wait for the
// next one; close gracefully (the answer may still be on its way, and what
// the peer sends meanwhile must not reset it); or close without more ado.
enum class Next { kKeep, kClose, kDrop };

// A field line that begins with white space continues the line before it
// (obsolete folding). Such requests are refused rather than reinterpreted.
bool HasFoldedLine(std::string_view header);

// The status that refuses a request whose body framing is ambiguous or not
// understood, or 0 when the framing is sound.
unsigned FramingRefusal(const RequestParser& parser);

// A request must name its host exactly once; HTTP/1.0 clients may leave it out.
bool HostIsMissingOrRepeated(const RequestParser& parser);

// The request a handler sees, its body read through `body`.
Request MakeRequest(const RequestParser& parser, RequestTarget target, BodyReader& body);

// Whether `buffered` bytes already read hold the start of a later request,
// beyond this one's body. What is buffered while a chunked body is still
// open is taken as part of that body.
bool HoldsLaterRequests(const RequestParser& parser, std::size_t buffered);

// The answer to a request refused before any handler: `status` with its
// reason phrase as a plain-text body.
ResponseWriter Refusal(unsigned status);

}  // namespace platform::http

#endif  // PLATFORM_HTTP_EXCHANGE_H_
