/*
 * Writes one response in order: head, pieces, end. Sending needs the body state that starting
 * records, and the outcome of each write passes through one place, which either moves the deadline
 * on or keeps the error and cancels the request's context. Once an error is kept, later calls fail
 * without writing.
 */
#include "platform/streamed_response.h"

namespace platform::http {

namespace bhttp = boost::beast::http;

Status StreamedResponse::Start(const ResponseWriter& w) {
  if (failed_) return std::unexpected(*failed_);
  if (body_) return Ok();
  const auto& message = parser_.get();
  const bool http10 = message.version() < 11;
  // The request's body is not drained behind a stream: the handler may
  // still read it. Only one already read to its end lets the connection be
  // kept.
  keep_ = !http10 && parser_.keep_alive() && parser_.is_done() && !w.close_requested() &&
          !AsksToClose(w) && !(shutdown_ && shutdown_->draining());
  ResponseFraming framing{message.method() == bhttp::verb::head, http10, keep_};
  stream_.set_deadline(deadline_);
  body_ = WriteStreamHead(stream_, w, framing);
  return Sent(*body_ != StreamBody::kFailed);
}

Status StreamedResponse::Send(std::string_view piece) {
  if (failed_) return std::unexpected(*failed_);
  if (!body_) return Fail("the stream has not started");
  stream_.set_deadline(deadline_);
  return Sent(WriteBodyPiece(stream_, *body_, piece));
}

bool StreamedResponse::Finish(const ResponseWriter& w) {
  if (failed_ || (shutdown_ && shutdown_->stopped())) return false;
  // A stream that was never started fails here, so the end is written only after a head.
  if (!Send(w.body())) return false;
  stream_.set_deadline(deadline_);
  return Sent(WriteBodyEnd(stream_, *body_)).has_value();
}

Status StreamedResponse::Sent(bool ok) {
  if (ok) {
    // The handler's own pauses count too: with 30 s of silence allowed, a piece sent after 20 s
    // has 10 s left.
    deadline_ = Clock::now() + silence_;
    return Ok();
  }
  // The write reports only success or failure, so the clock tells the two causes apart.
  failed_ = Error(Clock::now() >= deadline_ ? "write time-out" : "connection closed");
  context_->Cancel();
  return std::unexpected(*failed_);
}

}  // namespace platform::http
