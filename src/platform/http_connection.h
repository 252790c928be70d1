// Serving one accepted connection: requests read in turn, each handed to the
// handler with a reader for its body, each answered before the next is read.
#ifndef PLATFORM_HTTP_CONNECTION_H_
#define PLATFORM_HTTP_CONNECTION_H_

#include <chrono>
#include <memory>

#include "platform/http_server.h"
#include "platform/shutdown_signal.h"

namespace platform::http {

// Serves the connection on `fd` (non-blocking, now owned here) until either
// side ends it, then closes it. `accepted` starts the first request's read
// time-out. Never throws.
void ServeConnection(int fd, std::shared_ptr<const ServerOptions> options,
                     std::chrono::steady_clock::time_point accepted) noexcept;

// The same for a server that may drain: `shutdown` ends the connection
// while it waits for a request, closes it after the request being served,
// and parents every request's context.
void ServeConnection(int fd, std::shared_ptr<const ServerOptions> options,
                     std::shared_ptr<const ShutdownSignal> shutdown,
                     std::chrono::steady_clock::time_point accepted) noexcept;

}  // namespace platform::http

#endif  // PLATFORM_HTTP_CONNECTION_H_
