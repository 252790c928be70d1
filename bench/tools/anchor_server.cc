// The measuring stick of the health benchmark: about the least a server
// built on Boost.Asio and Beast can do per request. One single-threaded
// io_context per core, each with an SO_REUSEPORT acceptor of its own, one
// C++20 coroutine per connection, Beast's request parser, and a fixed reply
// of the same bytes as the service's /healthz.
//
//   anchor_server PORT
#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using asio::ip::tcp;

// The Content-Length is written by hand and must equal the 15 bytes of the body, here and in the
// closing reply. A wrong count would leave a client waiting or misreading the next reply.
constexpr std::string_view kReply =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n\r\n"
    "{\"status\":\"ok\"}";
constexpr std::string_view kReplyAndClose =
    "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 15\r\n"
    "Connection: close\r\n\r\n{\"status\":\"ok\"}";

// Takes the socket by value, so the coroutine's frame owns it and the connection closes when the
// loop ends.
asio::awaitable<void> Serve(tcp::socket socket) {
  // Outlives each request, because a read may bring in bytes of the next one, which the following
  // pass must find here.
  boost::beast::flat_buffer buffer;
  boost::system::error_code ec;
  for (;;) {
    // A parser handles a single message, so each request gets a new one.
    bhttp::request_parser<bhttp::empty_body> parser;
    // Errors, including the client closing the connection, land in ec instead of being thrown.
    co_await bhttp::async_read(socket, buffer, parser,
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec) break;
    const bool keep = parser.keep_alive();
    const std::string_view reply = keep ? kReply : kReplyAndClose;
    co_await asio::async_write(socket, asio::buffer(reply.data(), reply.size()),
                               asio::redirect_error(asio::use_awaitable, ec));
    if (ec || !keep) break;
  }
  socket.shutdown(tcp::socket::shutdown_send, ec);
}

asio::awaitable<void> Accept(tcp::acceptor& acceptor) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) continue;
    socket.set_option(tcp::no_delay(true), ec);
    asio::co_spawn(acceptor.get_executor(), Serve(std::move(socket)), asio::detached);
  }
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const auto port = static_cast<unsigned short>(std::atoi(argv[1]));
  const unsigned loops = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  for (unsigned i = 0; i < loops; ++i) {
    contexts.push_back(std::make_unique<asio::io_context>(1));
    // Held by pointer so that its address stays the same when the vector grows; Accept keeps a
    // reference to it.
    auto acceptor = std::make_unique<tcp::acceptor>(*contexts.back());
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), port);
    acceptor->open(endpoint.protocol());
    acceptor->set_option(asio::socket_base::reuse_address(true));
    // Lets all the acceptors share one port. It has to be set before bind, or the second bind
    // would fail.
    acceptor->set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true));
    acceptor->bind(endpoint);
    acceptor->listen(asio::socket_base::max_listen_connections);
    // Only queues the coroutine; it starts once a thread runs this context.
    asio::co_spawn(*contexts.back(), Accept(*acceptor), asio::detached);
    acceptors.push_back(std::move(acceptor));
  }
  std::vector<std::thread> threads;
  // Each context is run by one thread, so its handlers never run at the same time.
  for (auto& context : contexts) threads.emplace_back([&context] { context->run(); });
  for (auto& thread : threads) thread.join();
}
