// Threads for serving connections, one job per thread at a time.
//
// Every job gets a thread of its own for as long as it runs. A thread whose
// job has ended parks for a while, so that the next job starts without the
// cost of creating a thread; past `max_parked` parked threads, or after
// `park_time` without work, it ends. Threads are joinable: Stop() joins
// every thread that has ended, so an owner that waited for its jobs to
// finish (WaitIdle) leaves no thread behind.
#ifndef PLATFORM_HTTP_HANDLER_POOL_H_
#define PLATFORM_HTTP_HANDLER_POOL_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace platform::http {

class HandlerPool {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::size_t stack_size = 0;  // 0 for the system's default
    std::size_t max_parked = 0;  // 0: every thread ends with its job
    std::chrono::milliseconds park_time{0};
  };

  explicit HandlerPool(Limits limits);
  // Stop().
  ~HandlerPool();
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Runs `job` on a parked thread, or on a new one. False when no thread
  // could be started (the job is dropped without running) or after Stop.
  bool Run(std::function<void()> job);

  // Jobs running now.
  std::size_t busy() const;

  // Waits until no job runs or `deadline` passes; true when none runs.
  bool WaitIdle(Clock::time_point deadline) const;

  // Ends the parked threads and joins every thread that has ended. Threads
  // still running a job finish it and then end on their own, detached.
  // Later calls to Run fail.
  void Stop();

  // Shared with the threads, which may outlive this object.
  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace platform::http

#endif  // PLATFORM_HTTP_HANDLER_POOL_H_
