// Putting a handler's response on the wire.
#ifndef PLATFORM_HTTP_RESPONSE_IO_H_
#define PLATFORM_HTTP_RESPONSE_IO_H_

#include <chrono>
#include <string>
#include <string_view>

#include "platform/http/message.h"
#include "platform/http/socket_stream.h"

namespace platform::http {

struct ResponseFraming {
  bool head_request = false;   // headers only, Content-Length still the body's
  bool http10_client = false;  // keep-alive must then be said outright
  bool keep_alive = true;      // false adds "Connection: close"
};

// A buffered response made ready for the wire: the status line, the
// handler's headers, Date, Content-Length and Connection in `head`; the
// body, when `send_body`, is the writer's own.
struct BufferedResponse {
  std::string head;
  bool send_body = false;
};
BufferedResponse EncodeResponse(const ResponseWriter& w, const ResponseFraming& framing);
// The same head, laid out in `head` (emptied first, its room kept, so
// that a connection can reuse one buffer); true when the body follows it.
bool LayOutResponse(const ResponseWriter& w, const ResponseFraming& framing, std::string& head);

// Writes the status line, the handler's headers, Date, Content-Length and
// Connection, then the body, before the stream's deadline. False when the
// write failed or ran out of time.
bool WriteResponse(SocketStream& stream, const ResponseWriter& w, const ResponseFraming& framing);

// How the body of a streamed response is framed.
enum class StreamBody {
  kChunked,     // HTTP/1.1
  kUntilClose,  // HTTP/1.0: the end of the connection ends the body
  kNone,        // HEAD, or a status without a body
  kFailed,      // the head could not be written
};

// The head of a streamed response: the status line, the handler's headers,
// Date, Transfer-Encoding for a chunked body, and Connection; with how its
// body is framed.
struct EncodedStreamHead {
  std::string bytes;
  StreamBody body = StreamBody::kNone;
};
EncodedStreamHead EncodeStreamHead(const ResponseWriter& w, const ResponseFraming& framing);
// One piece of a streamed body in its framing: "" for kNone, kFailed or an
// empty piece.
std::string EncodeBodyPiece(StreamBody body, std::string_view piece);

// Writes the head of a streamed response (EncodeStreamHead).
StreamBody WriteStreamHead(SocketStream& stream, const ResponseWriter& w,
                           const ResponseFraming& framing);
// Writes one piece of a streamed body in its framing (nothing for kNone or
// an empty piece), then the end of the body.
bool WriteBodyPiece(SocketStream& stream, StreamBody body, std::string_view piece);
bool WriteBodyEnd(SocketStream& stream, StreamBody body);

// Writes all of `bytes` before the stream's deadline.
bool WriteAll(SocketStream& stream, std::string_view bytes);

// True when the handler set "Connection: close".
bool AsksToClose(const ResponseWriter& w);

// The standard reason phrase of a status; "" for codes without one.
std::string_view ReasonPhrase(unsigned status);

// An HTTP date such as "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(std::chrono::system_clock::time_point when);

}  // namespace platform::http

#endif  // PLATFORM_HTTP_RESPONSE_IO_H_
