/*
 * Waits for termination signals by polling a signalfd together with an eventfd that asks the
 * waiting threads to stop. Start opens both and launches Run, which waits for one signal, then
 * runs the callback while a second thread waits for another. The signals must already be blocked,
 * or their default action would end the process before the signalfd could deliver them.
 */
#include "platform/signals.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

namespace platform {

namespace {

sigset_t TerminationSet() {
  sigset_t set;
  ::sigemptyset(&set);
  ::sigaddset(&set, SIGTERM);
  ::sigaddset(&set, SIGINT);
  return set;
}

std::unexpected<Error> SystemError(const char* call, int err) {
  return Fail(std::string(call) + ": " + std::strerror(err));
}

}  // namespace

Status BlockTerminationSignals() {
  sigset_t set = TerminationSet();
  // pthread_sigmask returns its error number and does not set errno, so rc is what gets reported.
  if (int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
    return SystemError("pthread_sigmask", rc);
  }
  return Ok();
}

struct TerminationWatch::Impl {
  int signal_fd = -1;
  int stop_fd = -1;  // an eventfd: readable when the watch is destroyed
  std::function<void(int)> on_first;
  int second_exit_status = 1;
  std::thread thread;

  // Also runs when Start fails halfway, hence the tests for -1. Once the thread runs, it must be
  // joined first, since it polls these descriptors.
  ~Impl() {
    if (signal_fd >= 0) ::close(signal_fd);
    if (stop_fd >= 0) ::close(stop_fd);
  }

  // Returns the next signal's number, or 0 once stopped.
  int Next() {
    for (;;) {
      pollfd ready[2] = {{signal_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
      if (::poll(ready, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return 0;
      }
      // Stopping wins over a signal that is ready at the same moment. The eventfd is never read,
      // so it stays readable and a single write stops whichever thread calls Next, now or later.
      if (ready[1].revents != 0) return 0;
      signalfd_siginfo info{};
      ssize_t n = ::read(signal_fd, &info, sizeof(info));
      if (n == static_cast<ssize_t>(sizeof(info))) return static_cast<int>(info.ssi_signo);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      return 0;
    }
  }

  void Run() {
    int first = Next();
    if (first == 0) return;
    // The callback may take long (it may drain a server); a second signal
    // must still end the process meanwhile, so it is watched for on a
    // thread of its own.
    std::thread second([this] {
      if (Next() != 0) ::_exit(second_exit_status);
    });
    on_first(first);
    // After the callback returns, this waits until the watch is destroyed, so a second signal
    // still ends the process in between.
    second.join();
  }
};

Result<std::unique_ptr<TerminationWatch>> TerminationWatch::Start(std::function<void(int)> on_first,
                                                                  int second_exit_status) {
  auto impl = std::make_unique<Impl>();
  impl->on_first = std::move(on_first);
  impl->second_exit_status = second_exit_status;
  sigset_t set = TerminationSet();
  impl->signal_fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (impl->signal_fd < 0) return SystemError("signalfd", errno);
  impl->stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->stop_fd < 0) return SystemError("eventfd", errno);
  try {
    impl->thread = std::thread([raw = impl.get()] { raw->Run(); });
  } catch (const std::system_error& e) {
    return Fail(std::string("starting the signal thread: ") + e.what());
  }
  return std::unique_ptr<TerminationWatch>(new TerminationWatch(std::move(impl)));
}

TerminationWatch::TerminationWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Must not run inside the callback: the watch's thread would then be joining itself.
TerminationWatch::~TerminationWatch() {
  const std::uint64_t one = 1;
  while (::write(impl_->stop_fd, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
  impl_->thread.join();
}

}  // namespace platform
