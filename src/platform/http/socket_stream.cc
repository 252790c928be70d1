/*
 * Moves bytes over a non-blocking socket by trying the system call first and polling only when it
 * would block. The deadline is absolute and shared by all calls, so retries and repeated waits
 * never extend it.
 */
#include "platform/http/socket_stream.h"

#include <cerrno>

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>

namespace platform::http {

namespace {

boost::system::error_code FromErrno(int err) {
  return boost::system::error_code(err, boost::system::system_category());
}

// Milliseconds left before `deadline`, rounded up so a poll never wakes
// just short of it.
int PollTimeout(SocketStream::Clock::time_point deadline) {
  auto now = SocketStream::Clock::now();
  if (deadline <= now) return 0;
  // With 0.3 ms left this gives 1; rounding down would give 0 and make Wait spin.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
  // The cap keeps the value within int even for the default deadline, time_point::max(); Wait then
  // polls a minute at a time.
  return left > 60'000 ? 60'000 : static_cast<int>(left);
}

}  // namespace

bool SocketStream::Wait(short events, boost::system::error_code& ec) {
  pollfd p[3] = {{fd_, events, 0}, {stop_fd_, POLLIN, 0}, {idle_ ? drain_fd_ : -1, POLLIN, 0}};
  // poll skips negative descriptors; leaving them out saves it the look.
  const nfds_t count = p[2].fd >= 0 ? 3 : (stop_fd_ >= 0 ? 2 : 1);
  for (;;) {
    int timeout = PollTimeout(deadline_);
    int ready = ::poll(p, count, timeout);
    if (ready > 0) {
      // Shutdown wins even when the socket is ready too.
      if (p[1].revents != 0 || p[2].revents != 0) {
        ec = boost::asio::error::operation_aborted;
        return false;
      }
      // Errors and hang-ups on the socket also land here, since poll reports them unasked; the
      // next recv or sendmsg yields the cause.
      return true;
    }
    if (ready < 0 && errno != EINTR) {
      ec = FromErrno(errno);
      return false;
    }
    // A zero return before the deadline means only that the 60-second cap ran out, so the loop
    // polls again.
    if (ready == 0 && Clock::now() >= deadline_) {
      ec = boost::asio::error::timed_out;
      return false;
    }
  }
}

// Once the deadline has passed no transfer starts, even one that would not
// have to wait.
bool SocketStream::Open(boost::system::error_code& ec) const {
  if (Clock::now() < deadline_) {
    ec = {};
    return true;
  }
  ec = boost::asio::error::timed_out;
  return false;
}

bool SocketStream::WaitReadable() {
  boost::system::error_code ec;
  return Wait(POLLIN, ec);
}

std::size_t SocketStream::ReadSome(void* data, std::size_t size, boost::system::error_code& ec) {
  for (;;) {
    std::size_t n = ReadAvailable(data, size, ec);
    if (ec != boost::asio::error::would_block) return n;
    // would_block is internal to this loop and must not reach the caller as the result of a
    // successful wait.
    ec = {};
    if (!Wait(POLLIN, ec)) return 0;
  }
}

std::size_t SocketStream::ReadAvailable(void* data, std::size_t size,
                                        boost::system::error_code& ec) {
  if (!Open(ec)) return 0;
  for (;;) {
    // `size` must be above zero: recv also returns 0 for an empty buffer, which would be taken for
    // the end of the stream.
    ssize_t n = ::recv(fd_, data, size, 0);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) {
      ec = boost::asio::error::eof;
      return 0;
    }
    if (errno == EINTR) continue;
    ec = errno == EAGAIN || errno == EWOULDBLOCK ? boost::asio::error::would_block
                                                 : FromErrno(errno);
    return 0;
  }
}

std::size_t SocketStream::WriteSome(const iovec* iov, int count, boost::system::error_code& ec) {
  if (!Open(ec)) return 0;
  msghdr msg{};
  msg.msg_iov = const_cast<iovec*>(iov);
  msg.msg_iovlen = static_cast<std::size_t>(count);
  for (;;) {
    // MSG_NOSIGNAL makes a closed peer show up as EPIPE instead of a SIGPIPE, which by default
    // ends the process.
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = FromErrno(errno);
      return 0;
    }
    if (!Wait(POLLOUT, ec)) return 0;
  }
}

}  // namespace platform::http
