/*
 * Sends raw bytes to a loopback server and reads back parsed replies or plain bytes. RawConnection
 * owns the socket and a buffer, pending_, which its readers share: ReceiveSome appends to it,
 * ReadResponse removes what the parser consumed, ReadUntil hands it all over, and WaitClosed
 * empties it. Each read turns its timeout into one absolute deadline, so many small arrivals
 * cannot stretch it. HttpExchange runs the whole path once: connect, send, read one reply, close.
 */
#include "support/raw_http.h"

#include <cerrno>
#include <cstring>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

namespace noven_test {

namespace {

namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

// Bounds a blocked send so a server that stops reading cannot hang a test.
constexpr timeval kSendTimeout{10, 0};

// kEnd covers an orderly close as well as a socket error such as a reset; callers do not tell them
// apart.
enum class Received { kData, kEnd, kTimeout };

// Appends what arrives before `deadline` to `out`.
Received ReceiveSome(int fd, std::string& out, Clock::time_point deadline) {
  for (;;) {
    // Rounds up so that a remainder such as 0.4 ms polls for 1 ms instead of counting as already
    // expired. It is worked out afresh on each pass, so an interrupted poll does not restart the
    // full wait.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Received::kTimeout;
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return ready == 0 ? Received::kTimeout : Received::kEnd;
    char chunk[16 * 1024];
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Received::kEnd;
    out.append(chunk, static_cast<std::size_t>(n));
    return Received::kData;
  }
}

}  // namespace

std::string HttpReply::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // Header names compare without regard to case, as HTTP requires; with repeated headers the
    // first one wins.
    if (boost::beast::iequals(key, name)) return value;
  }
  return "";
}

std::optional<RawConnection> RawConnection::Connect(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &kSendTimeout, sizeof(kSendTimeout));
  return RawConnection(fd);
}

// Leaves -1 in the source, so its destructor does not close the descriptor that now belongs here.
RawConnection::RawConnection(RawConnection&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), pending_(std::move(other.pending_)) {}

RawConnection& RawConnection::operator=(RawConnection&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    pending_ = std::move(other.pending_);
  }
  return *this;
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) ::close(fd_);
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a write to a closed peer
// into an error return instead of a SIGPIPE that would kill the test binary. An expired send
// timeout also ends in false, possibly after some bytes have gone out.
bool RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void RawConnection::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

std::optional<HttpReply> RawConnection::ReadResponse(std::chrono::milliseconds timeout,
                                                     bool head_request) {
  const Clock::time_point deadline = Clock::now() + timeout;
  bhttp::response_parser<bhttp::string_body> parser;
  // Lifts the parser's default size limits, so a large reply is not reported as a parse failure.
  parser.header_limit(UINT32_MAX);
  parser.body_limit(boost::none);
  // Without eager, put would stop after the header instead of going on into the body.
  parser.eager(true);
  // Ends the message at its header. A HEAD reply may carry a Content-Length with no body behind
  // it, and the parser would otherwise wait for those bytes.
  if (head_request) parser.skip(true);
  for (;;) {
    if (!pending_.empty()) {
      boost::system::error_code ec;
      std::size_t used = parser.put(boost::asio::buffer(pending_), ec);
      // Removes just what was parsed; bytes of a following response stay for the next call.
      pending_.erase(0, used);
      // need_more is no failure: the unparsed bytes stay in pending_ and are offered again once
      // more have arrived.
      if (ec && ec != bhttp::error::need_more) return std::nullopt;
      if (parser.is_done()) break;
      // Progress without an error means the rest of the buffer may already complete the message,
      // so it is parsed before blocking on the socket.
      if (used > 0 && !ec) continue;
    }
    Received got = ReceiveSome(fd_, pending_, deadline);
    if (got == Received::kTimeout) return std::nullopt;
    if (got == Received::kEnd) {
      // A peer that closes before any byte was parsed gave no response at all.
      if (!parser.got_some()) return std::nullopt;
      boost::system::error_code ec;
      // Completes a body that is framed by the close of the connection. One cut short of its
      // Content-Length gives an error here, hence nullopt.
      parser.put_eof(ec);
      if (ec || !parser.is_done()) return std::nullopt;
      break;
    }
  }
  auto message = parser.release();
  HttpReply reply;
  reply.status = static_cast<int>(message.result_int());
  for (const auto& field : message) {
    reply.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  reply.body = std::move(message.body());
  return reply;
}

std::string RawConnection::ReadUntil(std::string_view marker, std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  // Looks at bytes already buffered before it receives, so a marker left over from an earlier read
  // returns at once. Bytes after the marker are returned too.
  while (pending_.find(marker) == std::string::npos) {
    if (ReceiveSome(fd_, pending_, deadline) != Received::kData) break;
  }
  return std::exchange(pending_, std::string());
}

bool RawConnection::WaitClosed(std::chrono::milliseconds timeout) {
  const Clock::time_point deadline = Clock::now() + timeout;
  pending_.clear();
  for (;;) {
    switch (ReceiveSome(fd_, pending_, deadline)) {
      case Received::kEnd:
        return true;
      case Received::kTimeout:
        return false;
      case Received::kData:
        // Drops each chunk as it comes, so a peer that keeps sending does not grow the buffer
        // while the deadline runs on.
        pending_.clear();
        break;
    }
  }
}

std::optional<HttpReply> HttpExchange(std::uint16_t port, std::string_view raw_request,
                                      std::chrono::milliseconds timeout) {
  std::optional<RawConnection> connection = RawConnection::Connect(port);
  if (!connection || !connection->Send(raw_request)) return std::nullopt;
  // The method match is case-sensitive and includes the space, so only a request line starting
  // with exactly "HEAD " is read as bodiless.
  return connection->ReadResponse(timeout, raw_request.starts_with("HEAD "));
}

std::string BuildRequest(std::string_view method, std::string_view target, std::string_view body,
                         std::vector<std::pair<std::string, std::string>> extra_headers) {
  std::string request;
  request.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  request.append("Host: 127.0.0.1\r\n");
  if (!body.empty()) request.append("Content-Length: " + std::to_string(body.size()) + "\r\n");
  // Extra headers are appended and replace nothing: passing Host or Content-Length here adds a
  // second one beside the built-in line.
  for (const auto& [name, value] : extra_headers) {
    request.append(name).append(": ").append(value).append("\r\n");
  }
  request.append("\r\n").append(body);
  return request;
}

}  // namespace noven_test
