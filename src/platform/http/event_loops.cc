/*
 * Creates every context up front, so work can be queued on a loop before Start gives it a thread.
 * Stopping and joining are separate passes, so all loops wind down together instead of one after
 * another.
 */
#include "platform/http/event_loops.h"

#include <algorithm>

#include "platform/may_block.h"

namespace platform::http {

EventLoops::EventLoops(std::size_t count) {
  for (std::size_t i = 0; i < std::max<std::size_t>(count, 1); ++i) {
    // The hint of one thread spares each loop the locks a shared context needs.
    auto context = std::make_unique<boost::asio::io_context>(1);
    // Without this guard, run() would return once its context had no work, ending a loop started
    // before its first connection.
    auto busy = boost::asio::make_work_guard(*context);
    loops_.push_back(std::make_unique<Loop>(Loop{std::move(context), std::move(busy), {}}));
  }
}

EventLoops::~EventLoops() {
  Stop();
  Join();
}

std::size_t EventLoops::DefaultCount() {
  return std::max(1u, std::thread::hardware_concurrency());
}

void EventLoops::Start() {
  if (started_) return;
  started_ = true;
  for (auto& loop : loops_) {
    loop->thread = std::thread([context = loop->context.get()] {
      MarkEventLoopThread();
      context->run();
    });
  }
}

void EventLoops::Stop() {
  for (auto& loop : loops_) loop->context->stop();
}

void EventLoops::Join() {
  for (auto& loop : loops_) {
    if (loop->thread.joinable()) loop->thread.join();
  }
}

}  // namespace platform::http
