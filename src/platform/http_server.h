// A small HTTP/1.1 server over Beast's parser.
//
// Connections are served by coroutines on a few event loops, one
// single-threaded loop per core (platform/http/): each connection is its own
// thread of execution, concurrent with every other, with its requests
// answered in turn, but it holds no OS thread while it waits. A request whose
// route never blocks (ServerOptions::never_blocks) is answered on its loop.
// Every other request runs its handler on a pool thread, which it holds
// until the handler returns: an ask in flight holds one pool thread. The
// pool grows with the requests in flight, bounded only by what the process
// can hold, and threads that served one wait a while for the next. Handlers
// on the pool read request bodies themselves, incrementally, and may stop
// early; responses are buffered by the ResponseWriter and sent when the
// handler returns, unless the handler streams them (see ResponseWriter).
//
// Requests are refused with 400 before any handler sees them when their
// framing is ambiguous, their target malformed, or their Host header missing
// (HTTP/1.1) or repeated (any version).
//
// Time-outs: the read time-out bounds the arrival of one request's headers
// and body together; the write time-out runs from the end of the request
// headers to the end of the response (the handler's work falls inside it),
// or, for a streamed response, each silence between pieces; the idle
// time-out bounds the wait for the next request on a kept-alive connection.
#ifndef PLATFORM_HTTP_SERVER_H_
#define PLATFORM_HTTP_SERVER_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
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

// Routes by path for every method; the query takes no part.
//
// The path is split into segments at its slashes before it is
// percent-decoded, as the web does: an escaped slash ("%2F") is part of its
// segment's value, not a separator. The router reads Request::raw_path; a
// request made in code without one is routed by Request::path, whose
// segments are then taken as they are.
//
// A route is an exact path, or a pattern in which whole segments written
// "{name}" (name: letters, digits, '_') each match one non-empty segment,
// for example "/sessions/{session_id}/messages". An exact route wins over
// any pattern; patterns are tried in the order they were added. The
// handler of a pattern finds the decoded segments in Request::PathValue.
// Unknown paths get "404 page not found".
//
// A path not in clean form (not rooted, or holding an empty segment before
// its end, a "." or a ".." segment, escaped or not) is answered before any
// matching: with 404 when its cleaned form would be served by a pattern
// route and it holds such a segment, so that no redirect turns one route
// into another (".../sessions//messages" is not ".../sessions/messages");
// otherwise with a 301 to the cleaned path, the query kept as sent. The
// cleaned path keeps a trailing slash the original had.
//
// Headers given with a route, or for a prefix that a path starts with, are
// set on every answer for that path before its handler runs (the handler
// may replace them), and on the router's own 301 and 404 answers for it
// (judged by the cleaned path).
class Router {
 public:
  void Handle(std::string pattern, Handler handler, HeaderList headers = {});
  // As Handle, for a route whose handler never blocks; NeverBlocks
  // then says so of the requests it serves.
  void HandleNonBlocking(std::string pattern, Handler handler, HeaderList headers = {});
  // Whether `r` is served by a route added with HandleNonBlocking, its path
  // already in clean form (ServerOptions::never_blocks).
  bool NeverBlocks(const Request& r) const;
  // Headers for every path that starts with `prefix` (a path ending in '/',
  // such as "/api/"), whether a route serves it or not.
  void SetHeadersUnder(std::string prefix, HeaderList headers);
  void Serve(ResponseWriter& w, Request& r) const;

 private:
  struct Route {
    // Literal segments as they are; captures as their name, with the
    // position marked in `captures`.
    std::vector<std::string> segments;
    std::vector<bool> captures;
    bool pattern = false;  // holds a capture
    std::string text;      // as given to Handle
    std::string path;      // of an exact route: its segments, each after a '/'
    Handler handler;
    HeaderList headers;
    bool never_blocks = false;
  };
  // Whether `segments` fit `route`; on a fit, `values` holds the captures.
  static bool Match(const Route& route, const std::vector<std::string>& segments,
                    std::vector<std::pair<std::string, std::string>>& values);
  // The route that serves `segments`, or nullptr.
  const Route* Find(const std::vector<std::string>& segments,
                    std::vector<std::pair<std::string, std::string>>& values) const;

  // The exact route that serves `path` when it is plainly clean (see
  // router.cc), or nullptr: the caller then takes the general way.
  const Route* FindPlainExact(std::string_view path) const;
  // Sets the headers of every prefix that the cleaned, escaped `path` starts with.
  void SetPrefixHeaders(ResponseWriter& w, std::string_view path) const;

  std::vector<Route> routes_;    // exact ones
  std::vector<Route> patterns_;  // in the order added
  std::vector<std::pair<std::string, HeaderList>> prefix_headers_;
};

// The router's answer to a path it does not know: 404, "404 page not found".
void NotFound(ResponseWriter& w);

// A request the server refused before any handler saw it.
struct RefusedRequest {
  unsigned status = 0;  // 400, 431 or 501
  // As sent; empty when the request's head could not be read whole.
  std::string method;
  std::string target;
  std::string peer;  // the client's address and port: "127.0.0.1:50312", "[::1]:50312"
};

struct ServerOptions {
  std::string address;  // host:port as the TCP listener takes it (":9000", "[::1]:80")
  Handler handler;
  std::chrono::milliseconds read_timeout{std::chrono::seconds(10)};
  std::chrono::milliseconds write_timeout{std::chrono::seconds(130)};
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(60)};
  std::size_t header_limit = 1 << 20;
  // Unread body left by a handler up to this size is drained so the
  // connection can be kept, as far as it has already arrived. A body that is
  // larger, or whose rest would have to be waited for, does not delay the
  // response: it is sent at once and the connection closed.
  std::size_t drain_limit = 256 * 1024;
  // Descriptors kept free for the process's own files: accepting pauses
  // while fewer than this many (at most an eighth of the open-files limit)
  // would be left, and resumes when descriptors come back. Connections
  // waiting meanwhile stay queued in the listener's backlog.
  std::size_t fd_reserve = 64;
  // Told when a connection starts being served (true) and when it ends
  // (false), on the connection's event loop; for a count of open ones.
  std::function<void(bool opened)> on_connection;
  // Whether the handler answers `request` without ever blocking (no store,
  // no file that may be slow, no model call, no body to wait for). Such a
  // request, once its body has arrived whole, is answered on the event loop
  // that read it; every other request is handed to the pool. Called on the
  // loop; unset, every request goes to the pool.
  std::function<bool(const Request& request)> never_blocks;
  // Told of each request refused before any handler saw it, on the
  // connection's event loop, once the refusal has been sent; it must not
  // block.
  std::function<void(const RefusedRequest&)> on_refused;
};

class Server {
 public:
  // Opens the listening socket. Fails with the cause's text, for example
  // "listen tcp 0.0.0.0:8083: bind: Address already in use".
  static Result<std::unique_ptr<Server>> Listen(ServerOptions options);

  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound port (useful after listening on port 0).
  std::uint16_t port() const;

  // Accepts and serves until accepting fails for good, or until a drain has
  // run its course; drained() tells the two apart. Always returns an error:
  // the cause of the failure, or what the drain left behind.
  Error Serve();

  // Winds the server down; safe from any thread, before or during Serve;
  // only the first call counts. As soon as Serve sees it, the listener is
  // closed, so new connections are refused; connections waiting for a
  // request (idle keep-alive ones, and new ones that have not sent a byte)
  // are closed; requests being served go on, and their connections close
  // once they are answered. When none is left, or after `drain_time`, Serve returns; past
  // `drain_time`, the requests still running have their contexts cancelled
  // and their sockets' waits ended, and Serve waits two seconds more for
  // them. Every connection thread that has ended is joined before Serve
  // returns; one whose handler ignores its cancellation is left running.
  void Drain(std::chrono::milliseconds drain_time);

  // True once Serve has returned because of Drain.
  bool drained() const;

  // Makes Serve return by shutting the listening socket. Connections already
  // accepted are served to their end. The service itself never calls it;
  // tests use it to stop a server before destroying it.
  void Shutdown();

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  Error FinishDrain();
  std::unique_ptr<Impl> impl_;
};

// Listen then Serve: returns only when serving has failed.
Error ListenAndServe(ServerOptions options);

// Raises the soft open-files limit to the hard limit.
void RaiseOpenFilesLimit();

}  // namespace platform::http

#endif  // PLATFORM_HTTP_SERVER_H_
