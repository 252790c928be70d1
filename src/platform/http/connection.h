// One accepted connection, served by a coroutine on its loop: requests read
// in turn, each answered before the next is read.
//
// The connection reads each request's header itself. A request whose route
// never blocks (ServerOptions::never_blocks) and whose body has fully
// arrived is answered on the loop; any other is handed to the server's pool,
// where its handler may block (see blocking_exchange.h), and the coroutine
// waits for it without holding the loop.
//
// Deadlines are one timer per connection: a read deadline for the request's
// header (and, on the pool, its body), a write deadline from the end of the
// header to the end of the answer, and the idle time-out between requests.
// After the last answer the connection shuts its sending side and reads
// what the peer still sends until its FIN, or for a short linger, so that
// input arriving late never resets the connection over an answer still on
// its way. It closes at once only when the client asked to close, nothing
// of it is left unread, and the peer has acknowledged the whole answer.
//
// Not thread-safe: every member runs on the connection's loop.
#ifndef PLATFORM_HTTP_CONNECTION_H_
#define PLATFORM_HTTP_CONNECTION_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "platform/http/client_watch.h"
#include "platform/http/connection_registry.h"
#include "platform/http/event_loops.h"
#include "platform/http/exchange.h"
#include "platform/http/handler_pool.h"
#include "platform/http/response_io.h"
#include "platform/http/server.h"
#include "platform/http/shutdown_signal.h"

namespace platform::http {

// What the connections of one server share.
struct ConnectionShared {
  std::shared_ptr<const ServerOptions> options;
  std::shared_ptr<ShutdownSignal> shutdown;  // null for a server that never drains
  std::shared_ptr<HandlerPool> pool;   // where blocking handlers run
  std::shared_ptr<ConnectionRegistry> registry;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  using Clock = std::chrono::steady_clock;
  using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, LoopExecutor>;
  using Timer =
      boost::asio::basic_waitable_timer<Clock, boost::asio::wait_traits<Clock>, LoopExecutor>;

  // `socket` is open on the executor of `loop`, the loop's index in the
  // registry.
  Connection(Socket socket, std::size_t loop, ConnectionShared shared);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves `connection` until either side ends it, then closes it;
  // `accepted` starts the first request's read time-out. The coroutine
  // holds the connection for as long as it runs.
  static LoopTask<void> Serve(std::shared_ptr<Connection> connection, Clock::time_point accepted);

  // A drain has begun: a connection waiting for a request gives up.
  void Drain();
  // The drain time is over: every wait of the connection ends.
  void Stop();

 private:
  enum class Header { kReady, kGone, kTooLarge, kMalformed };

  LoopTask<void> Run(Clock::time_point accepted);
  LoopTask<Next> ServeOne(Clock::time_point read_deadline);
  LoopTask<Header> ReadHeader(RequestParser& parser);
  LoopTask<std::size_t> ReadSome();
  // Readies the wait for the next request (its idle deadline, the buffer
  // given back); false when the connection must end instead, being
  // drained or stopped.
  bool StartIdle();
  LoopTask<Next> Refuse(unsigned status, const RequestParser& parser);
  // What on_refused is told of a refusal.
  RefusedRequest Refused(unsigned status, const RequestParser& parser) const;
  // Runs the handler of a request answered on the loop; false when it threw.
  bool AnswerOnLoop(Request& request, ResponseWriter& w);
  LoopTask<Next> ServeOnPool(RequestParser& parser, Request request,
                             Clock::time_point read_deadline);
  LoopTask<bool> WriteBuffered(const ResponseWriter& w, const ResponseFraming& framing);
  // Whether the client asked that the request just answered be its last
  // and all of it was read; then nothing more should come.
  bool ClientEnds() const;
  // Nothing unread and nothing sent unacknowledged: closing at once can
  // lose no part of the answer.
  bool AllDelivered();
  LoopTask<void> CloseGracefully();

  void SetDeadline(Clock::time_point deadline);
  // The timer's wait: started by Arm; Woken when it ends unless armed
  // again first; ended by Disarm, which also lifts the deadline.
  void Arm(Clock::time_point at);
  void Woken();
  void Disarm();
  bool Draining() const;
  bool Stopped() const;

  Socket socket_;
  const std::size_t loop_;
  const ConnectionShared shared_;
  Timer timer_;
  Clock::time_point deadline_ = Clock::time_point::max();
  Clock::time_point wake_ = Clock::time_point::max();  // of the timer's wait; max: none
  boost::beast::flat_buffer input_;
  // The request being read, made afresh for each one. Kept here rather
  // than in ServeOne's frame: a frame larger than about 1 KiB is never
  // recycled, neither by Asio's per-thread cache nor by malloc's, and
  // allocating one for every request went the allocator's slowest way.
  std::optional<RequestParser> parser_;
  // The head of the answer being sent, its room kept from one answer to
  // the next.
  std::string head_;
  ConnectionWatch watch_;
  bool idle_ = false;     // waiting for the first byte of a request
  bool stopped_ = false;  // Stop was called
};

}  // namespace platform::http

#endif  // PLATFORM_HTTP_CONNECTION_H_
