#include "platform/http/lone_connection.h"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/http/handler_pool.h"
#include "platform/http/connection.h"
#include "platform/http/connection_registry.h"

namespace platform::http {

void ServeConnection(int fd, std::shared_ptr<const ServerOptions> options,
                     std::chrono::steady_clock::time_point accepted) noexcept {
  namespace asio = boost::asio;
  try {
    asio::io_context loop(1);
    ConnectionShared shared{std::move(options), nullptr,
                            std::make_shared<HandlerPool>(HandlerPool::Limits{}),
                            std::make_shared<ConnectionRegistry>(1)};
    Connection::Socket socket(loop.get_executor());
    boost::system::error_code ec;
    // The protocol only names the socket's kind to Asio; any stream socket
    // reads and writes alike.
    socket.assign(asio::ip::tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      return;
    }
    socket.non_blocking(true, ec);
    auto connection = std::make_shared<Connection>(std::move(socket), 0, std::move(shared));
    asio::co_spawn(loop, Connection::Serve(std::move(connection), accepted), asio::detached);
    loop.run();
  } catch (...) {
    // Out of memory: the connection is lost; its socket closed with it.
  }
}

}  // namespace platform::http
