// The event loops of a server: one single-threaded io_context per core, each
// run by a thread of its own, so that coroutines on one loop never run
// concurrently and need no locks among themselves.
//
// Loops run until Stop, idle or not. Thread-safe: every member may be called
// from any thread; each loop's own objects belong to its thread.
#ifndef PLATFORM_HTTP_EVENT_LOOPS_H_
#define PLATFORM_HTTP_EVENT_LOOPS_H_

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace platform::http {

// A loop's executor by its own type. What runs on one loop names it rather
// than the type-erased any_io_executor: each operation then skips the
// erased executor's indirect calls, and the copies of it that Asio makes
// to track outstanding work.
using LoopExecutor = boost::asio::io_context::executor_type;
// A coroutine on a loop, and the token that makes an operation awaitable in one.
template <class T>
using LoopTask = boost::asio::awaitable<T, LoopExecutor>;
inline constexpr boost::asio::use_awaitable_t<LoopExecutor> kOnLoop{};

class EventLoops {
 public:
  // `count` loops (at least one); none runs before Start.
  explicit EventLoops(std::size_t count);
  // Stop, then Join.
  ~EventLoops();
  EventLoops(const EventLoops&) = delete;
  EventLoops& operator=(const EventLoops&) = delete;

  // One loop per core the process may use.
  static std::size_t DefaultCount();

  std::size_t size() const { return loops_.size(); }
  boost::asio::io_context& loop(std::size_t i) { return *loops_[i]->context; }

  // Starts the threads; later calls do nothing.
  void Start();
  // Ends every loop at its next turn; what is still pending stays pending.
  void Stop();
  // Waits for the threads of stopped loops to end.
  void Join();

 private:
  struct Loop {
    std::unique_ptr<boost::asio::io_context> context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> busy;
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  bool started_ = false;
};

}  // namespace platform::http

#endif  // PLATFORM_HTTP_EVENT_LOOPS_H_
