#include "platform/http/blocking_exchange.h"

#include <algorithm>
#include <optional>
#include <string>

#include <boost/asio/error.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/http/response_io.h"
#include "platform/http/socket_stream.h"
#include "platform/http/streamed_response.h"

namespace platform::http {

namespace {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMinRead = 2048;
constexpr std::size_t kMaxRead = 64 * 1024;

enum class Fill { kOk, kEnd, kTimeout, kBroken, kNotYet };

// Bytes received on the connection and not yet parsed.
class Input {
 public:
  Input(SocketStream& stream, beast::flat_buffer& buffer) : stream_(stream), buffer_(buffer) {}

  beast::flat_buffer& buffer() { return buffer_; }

  // Reads at least one more byte before the stream's deadline; without
  // `wait`, only what has already arrived (kNotYet when nothing has).
  Fill More(bool wait) {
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

 private:
  SocketStream& stream_;
  beast::flat_buffer& buffer_;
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
  RequestBody(RequestParser& parser, Input& input, SocketStream& stream,
              Clock::time_point read_deadline, Clock::time_point write_deadline,
              std::size_t framing_limit)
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

  RequestParser& parser_;
  Input& input_;
  SocketStream& stream_;
  Clock::time_point read_deadline_;
  Clock::time_point write_deadline_;
  std::size_t framing_limit_;
  bool continue_owed_ = false;
  std::optional<Error> failed_;
};

// False when the handler failed by throwing; the connection is dropped.
bool RunHandler(const BlockingExchange& x, ResponseWriter& w, Request& request,
                const std::shared_ptr<Context>& context) {
  const bool later_requests =
      HoldsLaterRequests(*x.parser, x.input->size());
  ScopedRequestWatch watch(*x.watch, context, later_requests);
  try {
    if (x.options->handler) {
      x.options->handler(w, request);
    } else {
      w.WriteHeader(404);
    }
    return true;
  } catch (...) {
    return false;
  }
}

Next Serve(const BlockingExchange& x, Request request) {
  const ServerOptions& options = *x.options;
  RequestParser& parser = *x.parser;
  SocketStream stream(x.fd);
  if (x.shutdown) stream.set_shutdown_fds(x.shutdown->stop_fd(), x.shutdown->drain_fd());
  Input input(stream, *x.input);

  const Clock::time_point write_deadline = Clock::now() + options.write_timeout;
  RequestBody body(parser, input, stream, x.read_deadline, write_deadline, options.header_limit);
  request.body = &body;
  auto context = Context::WithCancel(x.shutdown ? x.shutdown->requests() : Context::Background());
  request.context = context;

  StreamedResponse streamed(stream, parser, context, x.shutdown, write_deadline,
                            options.write_timeout, x.loop);
  ResponseWriter w(&streamed);
  if (!RunHandler(x, w, request, context)) return Next::kDrop;
  // A beat may have started the response: the writer learns of it here.
  w.StopHeartbeat();
  context->Cancel();
  if (w.streaming()) {
    if (!streamed.Finish(w)) return Next::kDrop;
    return streamed.keep() ? Next::kKeep : Next::kClose;
  }
  const bool draining = x.shutdown && x.shutdown->draining();
  // Past the write time-out the client gets nothing usable; past the
  // drain time the server is going away and sends nothing more.
  if (Clock::now() >= write_deadline || (x.shutdown && x.shutdown->stopped())) return Next::kDrop;

  bool keep = parser.keep_alive() && !w.close_requested() && !AsksToClose(w) && !draining;
  if (keep && !body.Discard(options.drain_limit)) keep = false;
  ResponseFraming framing{parser.get().method() == bhttp::verb::head, parser.get().version() < 11,
                          keep};
  stream.set_deadline(write_deadline);
  if (!WriteResponse(stream, w, framing)) return Next::kDrop;
  return keep ? Next::kKeep : Next::kClose;
}

}  // namespace

Next ServeBlocking(const BlockingExchange& x, Request request) noexcept {
  try {
    return Serve(x, std::move(request));
  } catch (...) {
    // Out of memory or a buffer past its limit: the connection is lost.
    return Next::kDrop;
  }
}

}  // namespace platform::http
