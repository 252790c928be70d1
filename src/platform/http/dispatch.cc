#include "platform/http/dispatch.h"

#include <memory>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>

namespace platform::http {

namespace asio = boost::asio;

bool RunsOnLoop(const ServerOptions& options, const RequestParser& parser,
                const Request& request) {
  // A body still on its way would have to be waited for, which a loop
  // must not do.
  return parser.is_done() && options.never_blocks && options.never_blocks(request);
}

LoopTask<Next> RunOnPool(HandlerPool& pool, BlockingExchange exchange, Request request) {
  auto initiate = [&pool, exchange, request = std::move(request)](auto handler) mutable {
    auto done = std::make_shared<decltype(handler)>(std::move(handler));
    // The coroutine resumes on its loop, never on the pool's thread.
    auto finish = [done](Next next) {
      auto executor = asio::get_associated_executor(*done);
      asio::post(executor, [done, next]() { (*done)(next); });
    };
    const bool started = pool.Run([finish, exchange, request = std::move(request)]() mutable {
      finish(ServeBlocking(exchange, std::move(request)));
    });
    if (!started) finish(Next::kDrop);
  };
  const Next next =
      co_await asio::async_initiate<decltype(kOnLoop), void(Next)>(std::move(initiate), kOnLoop);
  co_return next;
}

}  // namespace platform::http
