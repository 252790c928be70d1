// How a server tells its connections to wind down, in two steps.
//
// Draining: connections waiting for a request (idle keep-alive ones, and
// new ones that have not sent a byte) give up, and connections serving a
// request close once it is answered. Stopping, when the drain time is over:
// every request's context is cancelled and every wait on a socket gives up.
//
// Each step is an eventfd that becomes readable and stays so. Connections
// poll it beside their own socket, so waking them never touches a
// descriptor that may already have been closed and reused.
#ifndef PLATFORM_HTTP_SHUTDOWN_SIGNAL_H_
#define PLATFORM_HTTP_SHUTDOWN_SIGNAL_H_

#include <atomic>
#include <memory>

#include "platform/cancellation.h"
#include "platform/error.h"

namespace platform::http {

class ShutdownSignal {
 public:
  // Fails when no eventfd can be had.
  static Result<std::shared_ptr<ShutdownSignal>> Make();
  ~ShutdownSignal();
  ShutdownSignal(const ShutdownSignal&) = delete;
  ShutdownSignal& operator=(const ShutdownSignal&) = delete;

  // Readable once draining has begun.
  int drain_fd() const { return drain_fd_; }
  // Readable once stopped.
  int stop_fd() const { return stop_fd_; }

  bool draining() const { return draining_.load(std::memory_order_acquire); }
  bool stopped() const { return stopped_.load(std::memory_order_acquire); }

  // Begins draining. True for the call that began it, false for later ones.
  bool BeginDrain();
  // Cancels every request's context and wakes every wait. Implies draining.
  void Stop();

  // The parent of every request's context.
  const std::shared_ptr<Context>& requests() const { return requests_; }

 private:
  ShutdownSignal(int drain_fd, int stop_fd);

  const int drain_fd_;
  const int stop_fd_;
  std::atomic<bool> draining_{false};
  std::atomic<bool> stopped_{false};
  const std::shared_ptr<Context> requests_ = Context::WithCancel(Context::Background());
};

}  // namespace platform::http

#endif  // PLATFORM_HTTP_SHUTDOWN_SIGNAL_H_
