// Serving one connection outside a server, on the calling thread: requests
// read in turn, each handed to the handler with a reader for its body, each
// answered before the next is read. The fuzz target of the request reading
// drives the server's connection code through it.
#ifndef PLATFORM_HTTP_LONE_CONNECTION_H_
#define PLATFORM_HTTP_LONE_CONNECTION_H_

#include <chrono>
#include <memory>

#include "platform/http/server.h"

namespace platform::http {

// Serves the connection on `fd` (a connected stream socket, now owned here)
// until either side ends it, then closes it. `accepted` starts the first
// request's read time-out. Runs an event loop of its own on the calling
// thread, and blocking handlers on threads of their own. Never throws.
void ServeConnection(int fd, std::shared_ptr<const ServerOptions> options,
                     std::chrono::steady_clock::time_point accepted) noexcept;

}  // namespace platform::http

#endif  // PLATFORM_HTTP_LONE_CONNECTION_H_
