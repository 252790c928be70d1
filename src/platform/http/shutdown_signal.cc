/*
 * Turns two one-way steps into descriptors that other threads can poll. Each step sets its atomic
 * flag before raising its eventfd, so a thread woken by the descriptor already finds the flag set.
 */
#include "platform/http/shutdown_signal.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include <sys/eventfd.h>
#include <unistd.h>

namespace platform::http {

namespace {

// The counter is never read back, so the descriptor stays readable.
void Raise(int fd) {
  const std::uint64_t one = 1;
  while (::write(fd, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

}  // namespace

Result<std::shared_ptr<ShutdownSignal>> ShutdownSignal::Make() {
  int drain = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (drain < 0) return Fail(std::string("eventfd: ") + std::strerror(errno));
  int stop = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop < 0) {
    // close may overwrite errno, so the cause is saved first.
    int err = errno;
    ::close(drain);
    return Fail(std::string("eventfd: ") + std::strerror(err));
  }
  return std::shared_ptr<ShutdownSignal>(new ShutdownSignal(drain, stop));
}

ShutdownSignal::ShutdownSignal(int drain_fd, int stop_fd)
    : drain_fd_(drain_fd), stop_fd_(stop_fd) {}

ShutdownSignal::~ShutdownSignal() {
  ::close(drain_fd_);
  ::close(stop_fd_);
}

bool ShutdownSignal::BeginDrain() {
  // The exchange lets one caller through, so concurrent calls raise the eventfd once.
  if (draining_.exchange(true, std::memory_order_acq_rel)) return false;
  Raise(drain_fd_);
  return true;
}

void ShutdownSignal::Stop() {
  BeginDrain();
  stopped_.store(true, std::memory_order_release);
  // Cancelling comes before the wake, so a waiter roused by stop_fd_ finds the shared parent
  // context already cancelled.
  requests_->Cancel();
  Raise(stop_fd_);
}

}  // namespace platform::http
