#include "platform/http_connection.h"

#include <algorithm>
#include <exception>
#include <sstream>
#include <string>
#include <string_view>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "platform/client_watch.h"
#include "platform/request_target.h"
#include "platform/response_io.h"
#include "platform/socket_stream.h"
#include "platform/streamed_response.h"

namespace platform::http {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;
using Parser = bhttp::request_parser<bhttp::buffer_body>;

constexpr std::size_t kMinRead = 2048;
constexpr std::size_t kMaxRead = 64 * 1024;
// A buffer that grew for one large request is given back before idling.
constexpr std::size_t kIdleBufferCapacity = 8 * 1024;
// How long a closing connection keeps reading what the peer still sends, so
// that our response is not destroyed by a reset before the peer reads it.
constexpr auto kLingerOnClose = std::chrono::milliseconds(500);

enum class Fill { kOk, kEnd, kTimeout, kBroken, kNotYet };

// Bytes received on the connection and not yet parsed.
class Input {
 public:
  explicit Input(SocketStream& stream) : stream_(stream) {}

  beast::flat_buffer& buffer() { return buffer_; }

  // Reads at least one more byte before the stream's deadline; without
  // `wait`, only what has already arrived (kNotYet when nothing has).
  Fill More(bool wait = true) {
    std::size_t room = buffer_.capacity() - buffer_.size();
    auto space = buffer_.prepare(std::clamp(room, kMinRead, kMaxRead));
    boost::system::error_code ec;
    std::size_t n = wait ? stream_.ReadSome(space.data(), space.size(), ec)
                         : stream_.ReadAvailable(space.data(), space.size(), ec);
    buffer_.commit(n);
    if (!ec) return Fill::kOk;
    if (ec == boost::asio::error::eof) return Fill::kEnd;
    if (ec == boost::asio::error::timed_out) return Fill::kTimeout;
    if (ec == boost::asio::error::would_block) return Fill::kNotYet;
    return Fill::kBroken;
  }

  void ShrinkWhenEmpty() {
    if (buffer_.size() == 0 && buffer_.capacity() > kIdleBufferCapacity) buffer_.shrink_to_fit();
  }

 private:
  SocketStream& stream_;
  beast::flat_buffer buffer_;
};

Error FillError(Fill outcome) {
  return Error(outcome == Fill::kTimeout ? "read time-out" : "connection closed");
}

// The body of one request, parsed from the connection's input as the
// handler asks for it.
class RequestBody final : public BodyReader {
 public:
  // `framing_limit` bounds the bytes held for one unfinished piece of
  // chunked framing: a chunk-size line with its extensions, or the trailer.
  RequestBody(Parser& parser, Input& input, SocketStream& stream, Clock::time_point read_deadline,
              Clock::time_point write_deadline, std::size_t framing_limit)
      : parser_(parser),
        input_(input),
        stream_(stream),
        read_deadline_(read_deadline),
        write_deadline_(write_deadline),
        framing_limit_(framing_limit) {
    auto expect = parser.get()[bhttp::field::expect];
    continue_owed_ =
        parser.get().version() >= 11 && !parser.is_done() && beast::iequals(expect, "100-continue");
  }

  Result<std::size_t> Read(char* out, std::size_t size) override {
    if (failed_) return std::unexpected(*failed_);
    if (parser_.is_done() || size == 0) return 0;
    if (continue_owed_) {
      if (Status sent = SendContinue(); !sent) return std::unexpected(sent.error());
    }
    return ReadPiece(out, size, true);
  }

  // Drops the rest of the body, at most `limit` bytes of it, as far as it
  // has already arrived: a response is never held back to wait for body
  // bytes nobody wants. True when the body has been consumed to its end, so
  // another request may follow on the connection.
  bool Discard(std::size_t limit) {
    if (failed_) return false;
    if (parser_.is_done()) return true;
    // The client waits for our word before sending a body it was never asked for.
    if (continue_owed_) return false;
    if (auto left = parser_.content_length_remaining(); left && *left > limit) return false;
    char scratch[4096];
    std::size_t dropped = 0;
    while (!parser_.is_done()) {
      Result<std::size_t> n = ReadPiece(scratch, sizeof(scratch), false);
      if (!n || *n == 0) break;
      dropped += *n;
      if (dropped > limit) return false;
    }
    return parser_.is_done();
  }

 private:
  // 0 before the end of the body only when `wait` is false and nothing
  // more has arrived.
  Result<std::size_t> ReadPiece(char* out, std::size_t size, bool wait) {
    stream_.set_deadline(read_deadline_);
    auto& body = parser_.get().body();
    body.data = out;
    body.size = size;
    body.more = true;
    Result<std::size_t> result = ReadInto(size, wait);
    body.data = nullptr;
    body.size = 0;
    if (!result) failed_ = result.error();
    return result;
  }

  Result<std::size_t> ReadInto(std::size_t size, bool wait) {
    auto& body = parser_.get().body();
    beast::flat_buffer& buffer = input_.buffer();
    for (;;) {
      if (buffer.size() > 0) {
        boost::system::error_code ec;
        std::size_t used = parser_.put(buffer.data(), ec);
        buffer.consume(used);
        if (ec && ec != bhttp::error::need_buffer && ec != bhttp::error::need_more) {
          return std::unexpected(Error("malformed chunked body"));
        }
        std::size_t produced = size - body.size;
        if (produced > 0 || parser_.is_done()) return produced;
        if (used > 0 && ec != bhttp::error::need_more) continue;
      }
      // The parser waits for the end of a line it has not seen yet; without
      // a bound an endless line would be buffered whole.
      if (buffer.size() >= framing_limit_) {
        return std::unexpected(Error("malformed chunked body"));
      }
      Fill outcome = input_.More(wait);
      if (outcome == Fill::kNotYet) return 0;
      if (outcome != Fill::kOk) return std::unexpected(FillError(outcome));
    }
  }

  Status SendContinue() {
    continue_owed_ = false;
    stream_.set_deadline(write_deadline_);
    if (!WriteAll(stream_, "HTTP/1.1 100 Continue\r\n\r\n")) {
      failed_ = Error("connection closed");
      return std::unexpected(*failed_);
    }
    return Ok();
  }

  Parser& parser_;
  Input& input_;
  SocketStream& stream_;
  Clock::time_point read_deadline_;
  Clock::time_point write_deadline_;
  std::size_t framing_limit_;
  bool continue_owed_ = false;
  std::optional<Error> failed_;
};

// A field line that begins with white space continues the line before it
// (obsolete folding). Such requests are refused rather than reinterpreted.
bool HasFoldedLine(std::string_view header) {
  return header.find("\n ") != std::string_view::npos ||
         header.find("\n\t") != std::string_view::npos;
}

// The status that refuses a request whose body framing is ambiguous or not
// understood, or 0 when the framing is sound.
unsigned FramingRefusal(const Parser& parser) {
  const auto& message = parser.get();
  std::size_t codings = 0;
  std::string_view coding;
  for (const auto& field : message) {
    if (field.name() == bhttp::field::transfer_encoding) {
      ++codings;
      coding = field.value();
    }
  }
  if (codings == 0) return 0;
  if (message.count(bhttp::field::content_length) > 0) return 400;
  if (message.version() < 11) return 400;
  if (codings > 1 || !beast::iequals(coding, "chunked")) return 501;
  return 0;
}

// A request must name its host exactly once; HTTP/1.0 clients may leave it out.
bool HostIsMissingOrRepeated(const Parser& parser) {
  const auto& message = parser.get();
  std::size_t hosts = message.count(bhttp::field::host);
  return hosts > 1 || (hosts == 0 && message.version() >= 11);
}

class Connection {
 public:
  Connection(int fd, std::shared_ptr<const ServerOptions> options,
             std::shared_ptr<const ShutdownSignal> shutdown)
      : fd_(fd),
        options_(std::move(options)),
        shutdown_(std::move(shutdown)),
        stream_(fd),
        input_(stream_),
        watch_(fd) {
    if (shutdown_) stream_.set_shutdown_fds(shutdown_->stop_fd(), shutdown_->drain_fd());
  }
  ~Connection() {
    // The watcher must let go of the fd before its number can be reused.
    watch_.Stop();
    if (fd_ >= 0) ::close(fd_);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void Serve(Clock::time_point accepted) {
    Clock::time_point read_start = accepted;
    for (;;) {
      Next next = ServeOne(read_start + options_->read_timeout);
      if (next == Next::kClose || (next == Next::kCloseNow && SomethingUnread())) {
        CloseGracefully();
      }
      if (next != Next::kKeep) return;
      if (input_.buffer().size() == 0) {
        input_.ShrinkWhenEmpty();
        stream_.set_deadline(Clock::now() + options_->idle_timeout);
        stream_.set_idle(true);
        bool readable = stream_.WaitReadable();
        stream_.set_idle(false);
        if (!readable) return;
      }
      read_start = Clock::now();
    }
  }

 private:
  // kClose answers and then closes; kCloseNow too, but without lingering
  // unless something unread is already there; kDrop closes without more ado.
  enum class Next { kKeep, kClose, kCloseNow, kDrop };
  enum class Header { kReady, kGone, kTooLarge, kMalformed };

  // The parser takes the header a field at a time and judges its size
  // limit per call, so the whole block is measured and checked for folded
  // lines here, slice by slice as the parser consumes it.
  Header ReadHeader(Parser& parser) {
    beast::flat_buffer& buffer = input_.buffer();
    std::size_t consumed = 0;
    bool folded = false;
    for (;;) {
      if (buffer.size() > 0) {
        boost::system::error_code ec;
        std::size_t used = parser.put(buffer.data(), ec);
        if (ec == bhttp::error::header_limit) return Header::kTooLarge;
        if (ec && ec != bhttp::error::need_more) return Header::kMalformed;
        folded = folded || HasFoldedLine({static_cast<const char*>(buffer.data().data()), used});
        consumed += used;
        buffer.consume(used);
        if (parser.is_header_done()) {
          if (consumed > options_->header_limit) return Header::kTooLarge;
          return folded ? Header::kMalformed : Header::kReady;
        }
        if (consumed + buffer.size() >= options_->header_limit) return Header::kTooLarge;
      }
      // Until the first byte of a request, the connection is idle: a
      // draining server may end it.
      stream_.set_idle(consumed == 0 && buffer.size() == 0);
      Fill outcome = input_.More();
      stream_.set_idle(false);
      if (outcome != Fill::kOk) return Header::kGone;
    }
  }

  Next ServeOne(Clock::time_point read_deadline) {
    Parser parser;
    parser.header_limit(
        static_cast<std::uint32_t>(std::min<std::size_t>(options_->header_limit, UINT32_MAX)));
    parser.body_limit(boost::none);
    stream_.set_deadline(read_deadline);
    switch (ReadHeader(parser)) {
      case Header::kReady:
        break;
      case Header::kGone:
        return Next::kDrop;
      case Header::kTooLarge:
        return Refuse(431, parser);
      case Header::kMalformed:
        return Refuse(400, parser);
    }
    if (unsigned refusal = FramingRefusal(parser); refusal != 0) return Refuse(refusal, parser);
    Result<RequestTarget> target = ParseRequestTarget(parser.get().target());
    if (!target) return Refuse(400, parser);
    if (HostIsMissingOrRepeated(parser)) return Refuse(400, parser);

    const Clock::time_point write_deadline = Clock::now() + options_->write_timeout;
    RequestBody body(parser, input_, stream_, read_deadline, write_deadline,
                     options_->header_limit);
    Request request = MakeRequest(parser, std::move(*target), body);
    auto context = Context::WithCancel(shutdown_ ? shutdown_->requests() : Context::Background());
    request.context = context;

    StreamedResponse streamed(stream_, parser, context, shutdown_.get(), write_deadline,
                              options_->write_timeout);
    ResponseWriter w(&streamed);
    if (!RunHandler(w, request, context, HoldsLaterRequests(parser))) return Next::kDrop;
    context->Cancel();
    if (w.streaming()) {
      if (!streamed.Finish(w)) return Next::kDrop;
      return streamed.keep() ? Next::kKeep : Next::kClose;
    }
    // Past the write time-out the client gets nothing usable; past the
    // drain time the server is going away and sends nothing more.
    if (Clock::now() >= write_deadline || Stopped()) return Next::kDrop;

    bool keep = parser.keep_alive() && !w.close_requested() && !AsksToClose(w) && !Draining();
    if (keep && !body.Discard(options_->drain_limit)) keep = false;
    ResponseFraming framing{parser.get().method() == bhttp::verb::head, parser.get().version() < 11,
                            keep};
    stream_.set_deadline(write_deadline);
    if (!WriteResponse(stream_, w, framing)) return Next::kDrop;
    if (keep) return Next::kKeep;
    // A client that asked to close and has sent the whole request sends no
    // more; waiting for its FIN would cost the connection a sleep and a
    // wake-up for nothing.
    return !parser.keep_alive() && parser.is_done() ? Next::kCloseNow : Next::kClose;
  }

  static Request MakeRequest(const Parser& parser, RequestTarget target, BodyReader& body) {
    Request request;
    const auto& message = parser.get();
    request.method = std::string(message.method_string());
    request.target = std::string(message.target());
    request.path = std::move(target.path);
    request.raw_path = std::move(target.raw_path);
    request.query = std::move(target.query);
    for (const auto& field : message) {
      request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request.body = &body;
    return request;
  }

  // Whether bytes already read hold the start of a later request, beyond
  // this one's body. What is buffered while a chunked body is still open is
  // taken as part of that body.
  bool HoldsLaterRequests(const Parser& parser) {
    std::size_t buffered = input_.buffer().size();
    if (parser.is_done()) return buffered > 0;
    if (auto left = parser.content_length_remaining()) return buffered > *left;
    return false;
  }

  // False when the handler failed by throwing; the connection is dropped.
  bool RunHandler(ResponseWriter& w, Request& request, const std::shared_ptr<Context>& context,
                  bool later_requests_buffered) {
    ScopedRequestWatch watch(watch_, context, later_requests_buffered);
    try {
      if (options_->handler) {
        options_->handler(w, request);
      } else {
        w.WriteHeader(404);
      }
      return true;
    } catch (...) {
      return false;
    }
  }

  Next Refuse(unsigned status, const Parser& parser) {
    ResponseWriter w;
    w.SetHeader("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(status);
    w.Write(std::to_string(status) + " " + std::string(ReasonPhrase(status)));
    stream_.set_deadline(Clock::now() + options_->write_timeout);
    WriteResponse(stream_, w, ResponseFraming{false, false, false});
    if (options_->on_refused) options_->on_refused(Refused(status, parser));
    return Next::kClose;
  }

  RefusedRequest Refused(unsigned status, const Parser& parser) const {
    RefusedRequest refused;
    refused.status = status;
    refused.peer = PeerAddress();
    if (parser.is_header_done()) {
      refused.method = std::string(parser.get().method_string());
      refused.target = std::string(parser.get().target());
    }
    return refused;
  }

  // "" when the socket no longer knows its peer.
  std::string PeerAddress() const {
    boost::asio::ip::tcp::endpoint peer;
    socklen_t size = static_cast<socklen_t>(peer.capacity());
    if (::getpeername(fd_, peer.data(), &size) != 0) return {};
    peer.resize(size);
    std::ostringstream text;
    text << peer;
    return text.str();
  }

  bool Draining() const { return shutdown_ && shutdown_->draining(); }
  bool Stopped() const { return shutdown_ && shutdown_->stopped(); }

  // Bytes received and not read: closing over them would reset the
  // connection, and the peer could lose the response.
  bool SomethingUnread() {
    if (input_.buffer().size() > 0) return true;
    char probe;
    return ::recv(fd_, &probe, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }

  void CloseGracefully() {
    ::shutdown(fd_, SHUT_WR);
    stream_.set_deadline(Clock::now() + kLingerOnClose);
    char scratch[4096];
    boost::system::error_code ec;
    while (stream_.ReadSome(scratch, sizeof(scratch), ec) > 0) {
    }
  }

  int fd_;
  std::shared_ptr<const ServerOptions> options_;
  std::shared_ptr<const ShutdownSignal> shutdown_;
  SocketStream stream_;
  Input input_;
  ConnectionWatch watch_;
};

}  // namespace

void ServeConnection(int fd, std::shared_ptr<const ServerOptions> options,
                     Clock::time_point accepted) noexcept {
  ServeConnection(fd, std::move(options), nullptr, accepted);
}

void ServeConnection(int fd, std::shared_ptr<const ServerOptions> options,
                     std::shared_ptr<const ShutdownSignal> shutdown,
                     Clock::time_point accepted) noexcept {
  try {
    Connection connection(fd, std::move(options), std::move(shutdown));
    connection.Serve(accepted);
  } catch (...) {
    // Out of memory or a buffer past its limit: the connection is lost, the
    // server goes on. The fd was closed by the connection's destructor.
  }
}

}  // namespace platform::http
