// Where a request's handler runs. A request whose route never blocks
// (ServerOptions::never_blocks) and whose body has arrived whole is
// answered on the event loop that read it; any other is handed to the
// handler pool, and the connection's coroutine waits for its answer
// without holding the loop.
#ifndef PLATFORM_HTTP_DISPATCH_H_
#define PLATFORM_HTTP_DISPATCH_H_

#include "platform/http/blocking_exchange.h"
#include "platform/http/event_loops.h"
#include "platform/http/exchange.h"
#include "platform/http/handler_pool.h"
#include "platform/http/server.h"

namespace platform::http {

// Whether `request`, whose header `parser` holds, is answered on its loop.
bool RunsOnLoop(const ServerOptions& options, const RequestParser& parser,
                const Request& request);

// Runs the exchange on a pool thread and resumes the calling coroutine on
// its own executor once it has ended; kDrop when no thread could be had.
LoopTask<Next> RunOnPool(HandlerPool& pool, BlockingExchange exchange, Request request);

}  // namespace platform::http

#endif  // PLATFORM_HTTP_DISPATCH_H_
