// Accepting connections on one loop. Every loop has an acceptor of its own
// on a duplicate of the server's one listening socket, so a connection is
// taken by whichever loop gets to it first and served there; a second
// process binding the same address still fails with "Address already in use".
//
// Accepting pauses while the descriptor reserve is short and backs off
// after failures that a shortage of descriptors or memory explains;
// failures of one pending connection are skipped.
#ifndef PLATFORM_HTTP_ACCEPTOR_H_
#define PLATFORM_HTTP_ACCEPTOR_H_

#include <cstddef>
#include <functional>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "platform/error.h"
#include "platform/http/connection.h"
#include "platform/http/event_loops.h"

namespace platform::http {

// A listening socket on one loop.
using Acceptor = boost::asio::basic_socket_acceptor<boost::asio::ip::tcp, LoopExecutor>;

// Accepts on `acceptor` (open on loop number `loop`) and serves each
// connection there, until the acceptor is closed or accepting fails for
// good; `failed` then hears the cause, such as
// "accept tcp 127.0.0.1:0: accept: Invalid argument".
LoopTask<void> AcceptConnections(Acceptor& acceptor, std::size_t loop, ConnectionShared shared,
                                 std::function<void(Error)> failed);

}  // namespace platform::http

#endif  // PLATFORM_HTTP_ACCEPTOR_H_
