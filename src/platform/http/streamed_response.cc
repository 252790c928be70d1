#include "platform/http/streamed_response.h"

#include <algorithm>

namespace platform::http {

namespace bhttp = boost::beast::http;

StreamedResponse::~StreamedResponse() { StopHeartbeat(); }

ResponseFraming StreamedResponse::FramingFor(const ResponseWriter& w) {
  const auto& message = parser_.get();
  const bool http10 = message.version() < 11;
  // The request's body is not drained behind a stream: the handler may
  // still read it. Only one already read to its end lets the connection be
  // kept.
  keep_ = !http10 && parser_.keep_alive() && parser_.is_done() && !w.close_requested() &&
          !AsksToClose(w) && !(shutdown_ && shutdown_->draining());
  return ResponseFraming{message.method() == bhttp::verb::head, http10, keep_};
}

Status StreamedResponse::Start(const ResponseWriter& w) {
  if (failed_) return std::unexpected(*failed_);
  if (body_) return Ok();
  Turn turn = BeginWrite();
  if (turn.started) {
    // A beat has started the response with its own head.
    body_ = beat_body_;
    stream_.set_deadline(deadline_);
    const bool sent = WriteAll(stream_, turn.unsent);
    EndWrite(true, sent);
    return Sent(sent);
  }
  EncodedStreamHead head = EncodeStreamHead(w, FramingFor(w));
  stream_.set_deadline(deadline_);
  const bool sent = WriteAll(stream_, head.bytes);
  body_ = sent ? head.body : StreamBody::kFailed;
  EndWrite(sent, sent);
  return Sent(sent);
}

Status StreamedResponse::Send(std::string_view piece) {
  if (failed_) return std::unexpected(*failed_);
  if (!body_) return Fail("the stream has not started");
  Turn turn = BeginWrite();
  stream_.set_deadline(deadline_);
  const bool sent = WriteAll(stream_, turn.unsent) && WriteBodyPiece(stream_, *body_, piece);
  EndWrite(true, sent);
  return Sent(sent);
}

Status StreamedResponse::StartHeartbeat(const ResponseWriter& head, std::string_view piece,
                                        std::chrono::milliseconds every) {
  if (failed_) return std::unexpected(*failed_);
  if (!loop_) return Fail("this response cannot keep itself alive");
  if (beat_) return Fail("a heartbeat is already running");
  // The loop could not tell a stopped beat's rest from a fresh piece.
  if (!unsent_.empty()) return Fail("a heartbeat's piece is still unsent");
  Heartbeat::Setup setup;
  setup.loop = loop_;
  setup.fd = stream_.fd();
  setup.every = every;
  setup.context = context_;
  setup.last_sent = Clock::now();
  if (body_) {
    beat_body_ = *body_;
  } else {
    // The head is made now, on this thread: the loop must not read the
    // request or the writer while the handler may change them.
    EncodedStreamHead encoded = EncodeStreamHead(head, FramingFor(head));
    setup.head = std::move(encoded.bytes);
    beat_body_ = encoded.body;
  }
  setup.piece = EncodeBodyPiece(beat_body_, piece);
  setup.piece_body_bytes = setup.piece.empty() ? 0 : piece.size();
  beat_ = Heartbeat::Start(std::move(setup));
  return Ok();
}

ResponseStream::HeartbeatReport StreamedResponse::StopHeartbeat() {
  if (!beat_) return {};
  Heartbeat::Report report = beat_->Stop();
  beat_.reset();
  if (report.started && !body_) body_ = beat_body_;
  unsent_ = std::move(report.unsent);
  deadline_ = std::max(deadline_, report.last_sent + silence_);
  if (report.client_gone && !failed_) {
    failed_ = Error("connection closed");
    context_->Cancel();
  }
  return {report.started_by_beat, report.body_bytes};
}

bool StreamedResponse::Finish(const ResponseWriter& w) {
  StopHeartbeat();
  if (failed_ || (shutdown_ && shutdown_->stopped())) return false;
  if (!Send(w.body())) return false;
  stream_.set_deadline(deadline_);
  return Sent(WriteBodyEnd(stream_, *body_)).has_value();
}

StreamedResponse::Turn StreamedResponse::BeginWrite() {
  if (!beat_) return Turn{body_.has_value(), std::exchange(unsent_, {})};
  Heartbeat::Turn turn = beat_->BeginWrite();
  // A beat sent since the last piece restarts the silence.
  deadline_ = std::max(deadline_, turn.last_sent + silence_);
  return Turn{turn.started, std::move(turn.unsent)};
}

void StreamedResponse::EndWrite(bool started, bool sent) {
  if (beat_) beat_->EndWrite(started, sent);
}

Status StreamedResponse::Sent(bool ok) {
  if (ok) {
    deadline_ = Clock::now() + silence_;
    return Ok();
  }
  failed_ = Error(Clock::now() >= deadline_ ? "write time-out" : "connection closed");
  context_->Cancel();
  return std::unexpected(*failed_);
}

}  // namespace platform::http
