// A stand-in for systemd's notification socket: a Unix datagram socket at a
// path of its own, whose messages a test reads one by one. Not thread-safe.
#ifndef TESTS_SUPPORT_NOTIFY_SOCKET_H_
#define TESTS_SUPPORT_NOTIFY_SOCKET_H_

#include <chrono>
#include <optional>
#include <string>

namespace noven_test {

class NotifySocket {
 public:
  // Binds a socket in a fresh directory; ok() tells whether that worked.
  NotifySocket();
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool ok() const { return fd_ >= 0; }
  // The value for NOTIFY_SOCKET.
  const std::string& path() const { return path_; }

  // The next datagram's text, or nullopt when none came within `timeout`.
  std::optional<std::string> Next(std::chrono::milliseconds timeout);

 private:
  std::string dir_;
  std::string path_;
  int fd_ = -1;
};

}  // namespace noven_test

#endif  // TESTS_SUPPORT_NOTIFY_SOCKET_H_
