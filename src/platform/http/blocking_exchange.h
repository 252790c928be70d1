// One request served on a pool thread, for handlers that may block: the
// handler runs there, reads the body and sends its answer through blocking
// socket calls, each bounded by the request's deadlines, so that a slow
// client holds back the handler (back-pressure) and never a loop.
//
// The connection's loop hands the socket over for the whole exchange and
// starts no operation of its own on it until the exchange has returned.
#ifndef PLATFORM_HTTP_BLOCKING_EXCHANGE_H_
#define PLATFORM_HTTP_BLOCKING_EXCHANGE_H_

#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "platform/http/client_watch.h"
#include "platform/http/exchange.h"
#include "platform/http/server.h"
#include "platform/http/shutdown_signal.h"

namespace platform::http {

struct BlockingExchange {
  int fd = -1;  // non-blocking; owned by the connection
  RequestParser* parser = nullptr;  // the request's header is parsed
  boost::beast::flat_buffer* input = nullptr;  // bytes read and not yet parsed
  const ServerOptions* options = nullptr;
  const ShutdownSignal* shutdown = nullptr;  // may be null
  ConnectionWatch* watch = nullptr;
  std::chrono::steady_clock::time_point read_deadline;
  boost::asio::any_io_executor loop;  // the connection's, for heartbeats
};

// Runs the handler for `request`, whose header `x` holds, and sends its
// answer. Never throws.
Next ServeBlocking(const BlockingExchange& x, Request request) noexcept;

}  // namespace platform::http

#endif  // PLATFORM_HTTP_BLOCKING_EXCHANGE_H_
