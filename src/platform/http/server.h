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
#include <string>

#include "platform/error.h"
#include "platform/http/message.h"

namespace platform::http {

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
  // connection's event loop, just before the refusal is sent (so that a
  // client holding the refusal finds it counted); it must not block.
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

// Raises the soft open-files limit to the hard limit.
void RaiseOpenFilesLimit();

}  // namespace platform::http

#endif  // PLATFORM_HTTP_SERVER_H_
