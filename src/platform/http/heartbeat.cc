#include "platform/http/heartbeat.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <boost/asio/post.hpp>

namespace platform::http {

namespace {

constexpr std::chrono::milliseconds kRetryUnsent{50};

}  // namespace

std::shared_ptr<Heartbeat> Heartbeat::Start(Setup setup) {
  std::shared_ptr<Heartbeat> beat(new Heartbeat(std::move(setup)));
  boost::asio::post(beat->setup_.loop,
                    [beat] { beat->Arm(beat->setup_.last_sent + beat->setup_.every); });
  return beat;
}

Heartbeat::Heartbeat(Setup setup)
    : setup_(std::move(setup)),
      timer_(setup_.loop),
      started_(setup_.head.empty()),
      last_sent_(setup_.last_sent) {}

Heartbeat::Turn Heartbeat::BeginWrite() {
  std::lock_guard lock(mu_);
  busy_ = true;
  return Turn{started_, std::exchange(unsent_, {}), last_sent_};
}

void Heartbeat::EndWrite(bool started, bool sent) {
  std::lock_guard lock(mu_);
  busy_ = false;
  started_ = started_ || started;
  if (sent) last_sent_ = Clock::now();
}

Heartbeat::Report Heartbeat::Stop() {
  Report report;
  {
    std::lock_guard lock(mu_);
    if (!active_) return report;
    active_ = false;
    report = Report{started_by_beat_, started_,   body_bytes_,
                    std::exchange(unsent_, {}), client_gone_, last_sent_};
  }
  // The timer belongs to the loop; a tick already under way finds the
  // beat inactive and ends.
  boost::asio::post(setup_.loop, [self = shared_from_this()] { self->timer_.cancel(); });
  return report;
}

void Heartbeat::Arm(Clock::time_point at) {
  timer_.expires_at(at);
  timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) self->OnTick();
  });
}

void Heartbeat::OnTick() {
  const Clock::time_point now = Clock::now();
  Clock::time_point next = now + setup_.every;
  {
    std::lock_guard lock(mu_);
    if (!active_) return;
    if (!busy_ && (!unsent_.empty() || now >= last_sent_ + setup_.every)) {
      Beat(now);
      // The rest of a beat taken in part goes as soon as there is room.
      if (!unsent_.empty()) next = now + std::min(setup_.every, kRetryUnsent);
    } else if (!busy_) {
      next = last_sent_ + setup_.every;
    }
    // A busy handler's write restarts the silence itself; a beat that
    // found the client gone, or a response with no body to beat in, ends.
    if (client_gone_ || (started_ && unsent_.empty() && setup_.piece.empty())) return;
  }
  Arm(next);
}

void Heartbeat::Beat(Clock::time_point now) {
  const bool fresh = unsent_.empty();
  std::string bytes = fresh ? (started_ ? setup_.piece : setup_.head + setup_.piece) : unsent_;
  if (bytes.empty()) return;
  const ssize_t n = ::send(setup_.fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  if (n < 0) {
    // Full buffers mean bytes are still on their way: no beat is owed.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
    client_gone_ = true;
    // Ends the handler's work, as a failed write of its own would.
    setup_.context->Cancel();
    return;
  }
  if (n == 0) return;
  if (fresh) {
    // Once any byte is out, the whole beat is owed to the wire.
    started_by_beat_ = started_by_beat_ || !started_;
    started_ = true;
    body_bytes_ += setup_.piece_body_bytes;
  }
  unsent_ = bytes.substr(static_cast<std::size_t>(n));
  last_sent_ = now;
}

}  // namespace platform::http
