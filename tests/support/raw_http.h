// A blocking loopback TCP client for tests that speak HTTP byte for byte.
#ifndef TESTS_SUPPORT_RAW_HTTP_H_
#define TESTS_SUPPORT_RAW_HTTP_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace noven_test {

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::string Header(std::string_view name) const;  // "" when absent
};

class RawConnection {
 public:
  // Connects to 127.0.0.1:port; nullopt when refused.
  static std::optional<RawConnection> Connect(std::uint16_t port);
  RawConnection(RawConnection&& other) noexcept;
  RawConnection& operator=(RawConnection&& other) noexcept;
  ~RawConnection();

  bool Send(std::string_view bytes);
  // Half-closes the sending side.
  void ShutdownWrite();
  // Reads one response (head and body by its framing). A response to HEAD
  // has no body: pass head_request.
  std::optional<HttpReply> ReadResponse(std::chrono::milliseconds timeout,
                                        bool head_request = false);
  // Reads until the bytes received so far hold `marker` (or the peer
  // closes, or `timeout` passes) and returns all of them, raw: for
  // responses that arrive piece by piece. Later reads start afresh.
  std::string ReadUntil(std::string_view marker, std::chrono::milliseconds timeout);
  // True when the peer closes the connection (EOF or reset) within `timeout`;
  // bytes that arrive meanwhile are discarded.
  bool WaitClosed(std::chrono::milliseconds timeout);
  int fd() const { return fd_; }

 private:
  explicit RawConnection(int fd) : fd_(fd) {}
  int fd_ = -1;
  std::string pending_;  // bytes read past the last response
};

// One request on a fresh connection; nullopt when no response came.
std::optional<HttpReply> HttpExchange(std::uint16_t port, std::string_view raw_request,
                                      std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Builds a request with Host and Content-Length (when a body is given).
std::string BuildRequest(std::string_view method, std::string_view target,
                         std::string_view body = {},
                         std::vector<std::pair<std::string, std::string>> extra_headers = {});

}  // namespace noven_test

#endif  // TESTS_SUPPORT_RAW_HTTP_H_
