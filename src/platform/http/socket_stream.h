// A connected socket read and written with blocking waits, for the pool's
// side of a connection (blocking_exchange.h). Every read and write
// waits at most until one deadline that the owner moves per phase of a
// request, so a request's whole read or write is bounded rather than each
// system call on its own.
#ifndef PLATFORM_HTTP_SOCKET_STREAM_H_
#define PLATFORM_HTTP_SOCKET_STREAM_H_

#include <chrono>
#include <cstddef>

#include <sys/uio.h>

#include <boost/system/error_code.hpp>

namespace platform::http {

class SocketStream {
 public:
  using Clock = std::chrono::steady_clock;

  // `fd` must be non-blocking; it stays owned by the caller.
  explicit SocketStream(int fd) : fd_(fd) {}

  int fd() const { return fd_; }
  void set_deadline(Clock::time_point deadline) { deadline_ = deadline; }
  Clock::time_point deadline() const { return deadline_; }

  // Every wait also ends, with operation_aborted, once `stop_fd` becomes
  // readable, and waits made while idle once `drain_fd` does (-1: none).
  // The descriptors stay owned by the caller.
  void set_shutdown_fds(int stop_fd, int drain_fd) {
    stop_fd_ = stop_fd;
    drain_fd_ = drain_fd;
  }
  // Marks the waits that follow as made between requests.
  void set_idle(bool idle) { idle_ = idle; }

  // Waits until the socket has bytes (or an end) to read. False when the
  // deadline passed first, or a shutdown descriptor ended the wait.
  bool WaitReadable();

  // Reads what is there, waiting for at least one byte. 0 with asio's eof
  // at the end of the stream; timed_out when the deadline passes.
  std::size_t ReadSome(void* data, std::size_t size, boost::system::error_code& ec);
  // Reads what is there without waiting; would_block when nothing is.
  std::size_t ReadAvailable(void* data, std::size_t size, boost::system::error_code& ec);
  // Writes some of the buffers, waiting for room.
  std::size_t WriteSome(const iovec* iov, int count, boost::system::error_code& ec);

 private:
  // Polls for `events` until the deadline; false with ec set when it passed.
  bool Wait(short events, boost::system::error_code& ec);
  bool Open(boost::system::error_code& ec) const;

  int fd_;
  int stop_fd_ = -1;
  int drain_fd_ = -1;
  bool idle_ = false;
  Clock::time_point deadline_ = Clock::time_point::max();
};

}  // namespace platform::http

#endif  // PLATFORM_HTTP_SOCKET_STREAM_H_
