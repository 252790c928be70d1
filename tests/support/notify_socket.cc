/*
 * Collects datagrams on a Unix socket in a fresh directory, which the destructor removes again; a
 * failure in the constructor leaves `fd_` at -1, which Next checks before it waits.
 */
#include "support/notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace noven_test {

NotifySocket::NotifySocket() {
  // Under /tmp rather than $TMPDIR: a socket path must stay short.
  char dir[] = "/tmp/noven-notify-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return;
  dir_ = dir;
  path_ = dir_ + "/notify";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy stops one byte short of the zeroed array, so the path stays terminated.
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) ::close(fd_);
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

std::optional<std::string> NotifySocket::Next(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return std::nullopt;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  char buffer[4096];
  ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n < 0) return std::nullopt;
  // An empty datagram gives an empty string, not nullopt, and one over 4096 bytes arrives cut to
  // that size.
  return std::string(buffer, static_cast<std::size_t>(n));
}

}  // namespace noven_test
