// The measuring stick of the health benchmark: the least a server built
// from our own libraries can do to answer GET /healthz. One single-threaded
// io_context per core, each with its own SO_REUSEPORT acceptor on the
// port, one C++20 coroutine per connection, Beast's request parser, and a
// fixed reply of the service's 15 bytes. No routing, no time-outs, no
// logging, no limits: whatever the service spends beyond this is the price
// of what it does for real.
//
//   health_anchor PORT [LOOPS]     (LOOPS defaults to the number of cores)
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using asio::ip::tcp;
// Each loop's executor by its own type, as the service's loops name theirs,
// rather than the type-erased any_io_executor.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;
template <class T>
using Task = asio::awaitable<T, Executor>;
constexpr asio::use_awaitable_t<Executor> kOnLoop{};

constexpr char kBody[] = "{\"status\":\"ok\"}";

Task<void> Serve(Socket socket) {
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request<http::empty_body> request;
    auto [read_error, read] =
        co_await http::async_read(socket, buffer, request, asio::as_tuple(kOnLoop));
    if (read_error) co_return;
    http::response<http::string_body> reply{http::status::ok, request.version()};
    reply.set(http::field::content_type, "application/json");
    reply.body() = kBody;
    reply.keep_alive(request.keep_alive());
    reply.prepare_payload();
    auto [write_error, written] =
        co_await http::async_write(socket, reply, asio::as_tuple(kOnLoop));
    if (write_error || !reply.keep_alive()) co_return;
  }
}

Task<void> Accept(Acceptor acceptor) {
  for (;;) {
    auto [error, socket] = co_await acceptor.async_accept(asio::as_tuple(kOnLoop));
    if (error) continue;
    socket.set_option(tcp::no_delay(true));
    asio::co_spawn(acceptor.get_executor(), Serve(std::move(socket)), asio::detached);
  }
}

// An acceptor on 127.0.0.1:port beside the other loops' ones; closed (and
// `error` set) when the port cannot be had.
Acceptor ListenOn(asio::io_context& loop, unsigned short port, boost::system::error_code& error) {
  Acceptor acceptor(loop.get_executor());
  const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
  using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
  if (!acceptor.open(at.protocol(), error) &&
      !acceptor.set_option(asio::socket_base::reuse_address(true), error) &&
      !acceptor.set_option(ReusePort(true), error) && !acceptor.bind(at, error)) {
    acceptor.listen(asio::socket_base::max_listen_connections, error);
  }
  return acceptor;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: health_anchor PORT [LOOPS]\n");
    return 2;
  }
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  unsigned loops = argc > 2 ? static_cast<unsigned>(std::atoi(argv[2]))
                            : std::thread::hardware_concurrency();
  if (loops == 0) loops = 1;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (unsigned i = 0; i < loops; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    boost::system::error_code error;
    Acceptor acceptor = ListenOn(*contexts.back(), port, error);
    if (error) {
      std::fprintf(stderr, "health_anchor: listen on port %u: %s\n", port, error.message().c_str());
      return 1;
    }
    asio::co_spawn(*contexts.back(), Accept(std::move(acceptor)), asio::detached);
  }
  std::vector<std::thread> threads;
  for (auto& context : contexts) threads.emplace_back([&context] { context->run(); });
  for (std::thread& thread : threads) thread.join();
  return 0;
}
