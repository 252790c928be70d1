// What a handler sees of one exchange: the request, with its body read as
// it arrives, and the writer that collects or streams its response.
#ifndef PLATFORM_HTTP_MESSAGE_H_
#define PLATFORM_HTTP_MESSAGE_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cancellation.h"
#include "platform/error.h"

namespace platform::http {

// The body of the request being served, read as it arrives. Reads are
// bounded by the request's read deadline.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to `size` bytes into `out`. Returns 0 at the end of the body.
  // Errors: the read deadline passed, the peer closed or reset the
  // connection, or the body's framing was malformed.
  virtual Result<std::size_t> Read(char* out, std::size_t size) = 0;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method;    // as sent, case preserved
  std::string target;    // as sent: path and query
  std::string path;      // target without the query, percent-decoded
  std::string raw_path;  // the same as sent, escapes kept; see Router
  std::string query;     // after the '?', without it, as sent; empty when none
  HeaderList headers;    // as sent, in order
  BodyReader* body = nullptr;
  // Ends when the client goes away while the request is being served, and
  // once the handler has returned.
  std::shared_ptr<const Context> context;
  // The segments a Router pattern captured, by the names the pattern gave.
  std::vector<std::pair<std::string, std::string>> path_values;
  // The route that serves the request as it was given to Router::Handle
  // ("/sessions/{session_id}/messages"), set before its handler runs;
  // empty when no route serves it (the router's own 301 and 404 answers).
  std::string route;

  // The first value of a header, compared without regard to case.
  std::optional<std::string_view> Header(std::string_view name) const;
  // What the matched pattern captured under `name`; "" when it has no such
  // name (a captured segment is never empty).
  std::string_view PathValue(std::string_view name) const;
};

class ResponseWriter;

// The connection's side of a streamed response; the server provides it.
class ResponseStream {
 public:
  virtual ~ResponseStream() = default;
  // Sends the status line and the headers on the first call. Fails, on
  // that call or any later one, once anything could not be sent.
  virtual Status Start(const ResponseWriter& w) = 0;
  // Sends one non-empty piece of the body.
  virtual Status Send(std::string_view piece) = 0;

  // What a heartbeat did, once stopped.
  struct HeartbeatReport {
    bool started_response = false;  // its first beat started the response
    std::size_t body_bytes = 0;     // body bytes of its beats
  };
  // See ResponseWriter::StartHeartbeat. A stream that cannot beat fails.
  virtual Status StartHeartbeat(const ResponseWriter& head, std::string_view piece,
                                std::chrono::milliseconds every);
  virtual HeartbeatReport StopHeartbeat() { return {}; }
};

// Collects one response. The first status written stands; writing a body
// before a status implies 200.
//
// By default the response is buffered and sent when the handler returns.
// A handler that calls StartStream sends the status and headers at once
// instead, and the body piece by piece: WriteChunk sends its bytes at once;
// Write collects bytes that Flush then sends as one piece. The body ends
// when the handler returns (what Write collected after the last Flush goes
// first). HTTP/1.1 clients get it chunked, HTTP/1.0 clients get it
// delimited by the end of the connection. The write time-out then bounds
// each wait for the client and each silence between pieces, not the whole
// response. A piece that cannot be sent (the client left, or the silence
// lasted too long) fails, as do all after it, and cancels the request's
// context.
class ResponseWriter {
 public:
  ResponseWriter() = default;
  // A writer that can stream through `stream` (not owned).
  explicit ResponseWriter(ResponseStream* stream) : stream_(stream) {}

  // Sets a header, replacing any earlier value of that name (any case).
  void SetHeader(std::string_view name, std::string_view value);
  void WriteHeader(unsigned status);
  void Write(std::string_view bytes);
  // Asks the server to close the connection after this response.
  void CloseAfterResponse() { close_ = true; }

  // Fails on a writer the server did not make, or once sending failed.
  // Later calls do nothing.
  Status StartStream();
  // Starts the stream if need be, then sends `bytes` at once.
  Status WriteChunk(std::string_view bytes);
  // Starts the stream if need be, then sends what Write collected.
  Status Flush();

  // Keeps a quiet response alive with no thread of its own: until
  // StopHeartbeat, whenever `every` passes with nothing sent, the server
  // sends `piece` as a piece of the body, from the connection's event loop.
  // A response not yet started is started by the first beat, with the
  // status and headers `head` holds now. A beat that would have to wait for
  // the client is skipped, since bytes are on their way then anyway. Until
  // StopHeartbeat the handler changes this writer only through StartStream,
  // WriteChunk and Flush. Fails on a writer the server did not make.
  Status StartHeartbeat(const ResponseWriter& head, std::string_view piece,
                        std::chrono::milliseconds every);
  // Ends the beats; afterwards status(), headers(), streaming() and
  // streamed_bytes() include what they sent. The handler's return ends
  // them too, too late for what the handler reports of its response.
  void StopHeartbeat();

  unsigned status() const { return status_ ? *status_ : 200; }
  bool status_written() const { return status_.has_value(); }
  const HeaderList& headers() const { return headers_; }
  std::optional<std::string_view> Header(std::string_view name) const;
  // The whole body of a buffered response; of a streamed one, what Write
  // collected since the last piece was sent.
  const std::string& body() const { return body_; }
  bool close_requested() const { return close_; }
  bool streaming() const { return streaming_; }
  // Of a streamed response, the body bytes sent so far.
  std::size_t streamed_bytes() const { return streamed_bytes_; }

 private:
  std::optional<unsigned> status_;
  HeaderList headers_;
  std::string body_;
  bool close_ = false;
  ResponseStream* stream_ = nullptr;
  bool streaming_ = false;
  std::size_t streamed_bytes_ = 0;
  // What a running heartbeat starts the response with.
  struct Head {
    unsigned status;
    HeaderList headers;
  };
  std::optional<Head> beat_head_;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

}  // namespace platform::http

#endif  // PLATFORM_HTTP_MESSAGE_H_
