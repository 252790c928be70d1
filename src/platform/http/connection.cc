#include "platform/http/connection.h"

#include <algorithm>
#include <array>
#include <span>
#include <sstream>
#include <string>
#include <utility>

#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/http/blocking_exchange.h"
#include "platform/http/dispatch.h"

namespace platform::http {

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;

constexpr std::size_t kMinRead = 2048;
constexpr std::size_t kMaxRead = 64 * 1024;
// A buffer that grew for one large request or answer is given back before
// idling.
constexpr std::size_t kIdleBufferCapacity = 8 * 1024;
// How long, and for how many bytes, a closing connection keeps reading what
// the peer still sends before it closes for good.
constexpr auto kLingerOnClose = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 1 << 20;

// The body of a request answered on the loop: it had arrived whole, and
// there was none.
class NoBody final : public BodyReader {
 public:
  Result<std::size_t> Read(char*, std::size_t) override { return 0; }
};

}  // namespace

Connection::Connection(Socket socket, std::size_t loop, ConnectionShared shared)
    : socket_(std::move(socket)),
      loop_(loop),
      shared_(std::move(shared)),
      timer_(socket_.get_executor()),
      watch_(socket_.native_handle()) {
  shared_.registry->Opened(loop_, this);
}

Connection::~Connection() {
  // The watcher must let go of the fd before its number can be reused.
  watch_.Stop();
  error_code ignored;
  socket_.close(ignored);
  shared_.registry->Closed(loop_, this);
}

void Connection::Drain() {
  if (idle_) socket_.cancel();
}

void Connection::Stop() {
  stopped_ = true;
  error_code ignored;
  socket_.cancel(ignored);
}

bool Connection::Draining() const { return shared_.shutdown && shared_.shutdown->draining(); }

bool Connection::Stopped() const {
  return stopped_ || (shared_.shutdown && shared_.shutdown->stopped());
}

// One timer serves every deadline, and it is armed again only when a
// deadline comes sooner than its wake-up: a deadline moved later is found
// not yet due when the timer wakes, which then sleeps on until it. On a
// kept-alive connection the deadlines mostly move later, and re-arming for
// each (a cancel, a timer-queue update and a wake-up for the cancelled
// wait) cost a /healthz request more than its routing did.
void Connection::SetDeadline(Clock::time_point deadline) {
  deadline_ = deadline;
  if (deadline < wake_) Arm(deadline);
}

void Connection::Arm(Clock::time_point at) {
  wake_ = at;
  timer_.expires_at(at);
  timer_.async_wait([self = shared_from_this()](error_code ec) {
    if (!ec) self->Woken();  // else armed again or disarmed meanwhile
  });
}

void Connection::Woken() {
  wake_ = Clock::time_point::max();
  if (Clock::now() < deadline_) {
    if (deadline_ != Clock::time_point::max()) Arm(deadline_);
    return;
  }
  error_code ignored;
  socket_.cancel(ignored);
}

void Connection::Disarm() {
  deadline_ = Clock::time_point::max();
  wake_ = Clock::time_point::max();
  timer_.cancel();
}

LoopTask<void> Connection::Serve(std::shared_ptr<Connection> connection,
                                 Clock::time_point accepted) {
  co_await connection->Run(accepted);
}

LoopTask<void> Connection::Run(Clock::time_point accepted) {
  if (shared_.options->on_connection) shared_.options->on_connection(true);
  Clock::time_point read_start = accepted;
  for (;;) {
    const Next next = co_await ServeOne(read_start + shared_.options->read_timeout);
    const bool client_ends = next == Next::kClose && ClientEnds();
    parser_.reset();  // an idle connection holds no request's fields
    if (next == Next::kClose && !(client_ends && AllDelivered())) co_await CloseGracefully();
    if (next != Next::kKeep) break;
    if (input_.size() == 0) {
      // Waiting for the next request, in this frame rather than one of its
      // own, since it comes between every two requests.
      if (!StartIdle()) break;
      const std::size_t n = co_await ReadSome();
      idle_ = false;
      if (n == 0 || Stopped()) break;
    }
    read_start = Clock::now();
  }
  Disarm();
  if (shared_.options->on_connection) shared_.options->on_connection(false);
}

// The wait for the next request is a read, not a wait for readability:
// Asio re-arms the socket in epoll for every wait (an epoll_ctl per
// request), while a read first tries the socket as it is. The buffer it
// reads into is kept between requests anyway.
bool Connection::StartIdle() {
  if (input_.capacity() > kIdleBufferCapacity) input_.shrink_to_fit();
  if (head_.capacity() > kIdleBufferCapacity) std::string().swap(head_);
  if (Draining() || Stopped()) return false;
  SetDeadline(Clock::now() + shared_.options->idle_timeout);
  idle_ = true;
  return true;
}

// Once the deadline has passed no read starts, even one that would not
// have to wait. 0 when the peer ended, the read failed or time ran out.
LoopTask<std::size_t> Connection::ReadSome() {
  if (Clock::now() >= deadline_ || Stopped()) co_return 0;
  std::size_t room = input_.capacity() - input_.size();
  auto space = input_.prepare(std::clamp(room, kMinRead, kMaxRead));
  error_code ec;
  const std::size_t n = co_await socket_.async_read_some(space, asio::redirect_error(kOnLoop, ec));
  input_.commit(n);
  co_return ec ? 0 : n;
}

// The parser takes the header a field at a time and judges its size limit
// per call, so the whole block is measured and checked for folded lines
// here, slice by slice as the parser consumes it.
LoopTask<Connection::Header> Connection::ReadHeader(RequestParser& parser) {
  const std::size_t limit = shared_.options->header_limit;
  std::size_t consumed = 0;
  bool folded = false;
  for (;;) {
    if (input_.size() > 0) {
      error_code ec;
      std::size_t used = parser.put(input_.data(), ec);
      if (ec == bhttp::error::header_limit) co_return Header::kTooLarge;
      if (ec && ec != bhttp::error::need_more) co_return Header::kMalformed;
      folded = folded || HasFoldedLine({static_cast<const char*>(input_.data().data()), used});
      consumed += used;
      input_.consume(used);
      if (parser.is_header_done()) {
        if (consumed > limit) co_return Header::kTooLarge;
        co_return folded ? Header::kMalformed : Header::kReady;
      }
      if (consumed + input_.size() >= limit) co_return Header::kTooLarge;
    }
    // Until the first byte of a request, the connection is idle: a
    // draining server may end it.
    idle_ = consumed == 0 && input_.size() == 0;
    if (idle_ && Draining()) co_return Header::kGone;
    const std::size_t n = co_await ReadSome();
    idle_ = false;
    if (n == 0) co_return Header::kGone;
  }
}

LoopTask<Next> Connection::ServeOne(Clock::time_point read_deadline) {
  RequestParser& parser = parser_.emplace();
  parser.header_limit(static_cast<std::uint32_t>(
      std::min<std::size_t>(shared_.options->header_limit, UINT32_MAX)));
  parser.body_limit(boost::none);
  SetDeadline(read_deadline);
  const Header header = co_await ReadHeader(parser);
  unsigned refusal = 0;
  switch (header) {
    case Header::kReady:
      break;
    case Header::kGone:
      co_return Next::kDrop;
    case Header::kTooLarge:
      refusal = 431;
      break;
    case Header::kMalformed:
      refusal = 400;
      break;
  }
  if (refusal == 0) refusal = FramingRefusal(parser);
  Result<RequestTarget> target = ParseRequestTarget(parser.get().target());
  if (refusal == 0 && !target) refusal = 400;
  if (refusal == 0 && HostIsMissingOrRepeated(parser)) refusal = 400;
  if (refusal != 0) {
    const Next refused = co_await Refuse(refusal, parser);
    co_return refused;
  }

  NoBody none;
  Request request = MakeRequest(parser, std::move(*target), none);
  if (!RunsOnLoop(*shared_.options, parser, request)) {
    const Next next = co_await ServeOnPool(parser, std::move(request), read_deadline);
    co_return next;
  }
  // Answered here rather than in a coroutine of its own: a request on the
  // loop then costs one coroutine frame less.
  const Clock::time_point write_deadline = Clock::now() + shared_.options->write_timeout;
  ResponseWriter w;
  if (!AnswerOnLoop(request, w)) co_return Next::kDrop;
  const bool keep =
      parser.keep_alive() && !w.close_requested() && !AsksToClose(w) && !Draining();
  const ResponseFraming framing{parser.get().method() == bhttp::verb::head,
                                parser.get().version() < 11, keep};
  SetDeadline(write_deadline);
  const bool sent = co_await WriteBuffered(w, framing);
  if (!sent) co_return Next::kDrop;
  co_return keep ? Next::kKeep : Next::kClose;
}

bool Connection::AnswerOnLoop(Request& request, ResponseWriter& w) {
  auto context = Context::WithCancel(shared_.shutdown ? shared_.shutdown->requests()
                                                      : Context::Background());
  request.context = context;
  try {
    if (shared_.options->handler) {
      shared_.options->handler(w, request);
    } else {
      w.WriteHeader(404);
    }
  } catch (...) {
    return false;
  }
  context->Cancel();
  return true;
}

// The pool's thread reads and writes the socket while the coroutine waits;
// the connection's own timer stays quiet meanwhile, since the pool keeps
// the request's deadlines itself.
LoopTask<Next> Connection::ServeOnPool(RequestParser& parser, Request request,
                                       Clock::time_point read_deadline) {
  Disarm();
  BlockingExchange exchange{socket_.native_handle(),  &parser,
                            &input_,                  shared_.options.get(),
                            shared_.shutdown.get(),   &watch_,
                            read_deadline,            socket_.get_executor()};
  const Next next = co_await RunOnPool(*shared_.pool, exchange, std::move(request));
  co_return next;
}

// The refusal is reported before it is sent, as a request's line is
// written before its answer: a client that has the answer can then see it
// counted.
LoopTask<Next> Connection::Refuse(unsigned status, const RequestParser& parser) {
  if (shared_.options->on_refused) shared_.options->on_refused(Refused(status, parser));
  ResponseWriter w = Refusal(status);
  SetDeadline(Clock::now() + shared_.options->write_timeout);
  const bool sent = co_await WriteBuffered(w, ResponseFraming{false, false, false});
  co_return sent ? Next::kClose : Next::kDrop;
}

RefusedRequest Connection::Refused(unsigned status, const RequestParser& parser) const {
  RefusedRequest refused;
  refused.status = status;
  error_code ec;
  const Socket::endpoint_type peer = socket_.remote_endpoint(ec);
  // "" when the socket no longer knows its peer.
  if (!ec) {
    std::ostringstream text;
    text << peer;
    refused.peer = text.str();
  }
  if (parser.is_header_done()) {
    refused.method = std::string(parser.get().method_string());
    refused.target = std::string(parser.get().target());
  }
  return refused;
}

LoopTask<bool> Connection::WriteBuffered(const ResponseWriter& w, const ResponseFraming& framing) {
  if (Clock::now() >= deadline_ || Stopped()) co_return false;
  const bool send_body = LayOutResponse(w, framing, head_);
  std::array<asio::const_buffer, 2> pieces = {asio::buffer(head_), asio::buffer(w.body())};
  const std::size_t count = send_body ? 2 : 1;
  error_code ec;
  co_await asio::async_write(socket_, std::span(pieces.data(), count),
                             asio::redirect_error(kOnLoop, ec));
  co_return !ec;
}

// The client said this request was its last, and all of it has been read:
// a client that keeps to HTTP sends nothing more.
bool Connection::ClientEnds() const {
  return parser_ && parser_->is_done() && !parser_->keep_alive() && input_.size() == 0;
}

// Nothing waits unread, and the peer has acknowledged every byte sent: a
// close now sends a FIN after the answer, not a reset, and a reset that
// bytes arriving later might still draw finds nothing of ours left to
// throw away. On loopback this is nearly every close of a client that
// asked for it, which then costs two calls instead of the linger's
// shutdown, reads and wait.
bool Connection::AllDelivered() {
  const int fd = socket_.native_handle();
  int unread = 0;
  int unacknowledged = 0;
  return ::ioctl(fd, SIOCINQ, &unread) == 0 && unread == 0 &&
         ::ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0;
}

// Closing a socket over unread input resets the connection, and a reset
// throws away what has not yet reached the peer: the answer may still be in
// the socket's buffers. So the sending side is shut first (the FIN follows
// the answer), and what the peer still sends is read and dropped until its
// own FIN, for a short linger at most.
LoopTask<void> Connection::CloseGracefully() {
  error_code ec;
  socket_.shutdown(Socket::shutdown_send, ec);
  if (ec) co_return;
  SetDeadline(Clock::now() + kLingerOnClose);
  input_.clear();
  std::size_t dropped = 0;
  while (dropped < kLingerBytes) {
    const std::size_t n = co_await ReadSome();
    if (n == 0) break;
    dropped += n;
    input_.clear();
  }
}

}  // namespace platform::http
