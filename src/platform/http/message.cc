/*
 * Builds a handler's response and passes it to the connection when it is streamed. Setting
 * headers, status or body only changes the writer; StartStream, WriteChunk and Flush push through
 * the ResponseStream, which is given the writer itself to start from. A heartbeat sends without
 * going through the writer, so the writer takes over what was sent only in StopHeartbeat.
 */
#include <algorithm>

#include <boost/beast/core/string.hpp>

#include "platform/http/message.h"

namespace platform::http {

namespace {

constexpr std::size_t kExpectedHeaders = 8;

std::optional<std::string_view> FirstValue(const HeaderList& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (boost::beast::iequals(key, name)) return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> Request::Header(std::string_view name) const {
  return FirstValue(headers, name);
}

void ResponseWriter::SetHeader(std::string_view name, std::string_view value) {
  auto same_name = [name](const auto& header) { return boost::beast::iequals(header.first, name); };
  auto first = std::find_if(headers_.begin(), headers_.end(), same_name);
  if (first == headers_.end()) {
    // A response sets a handful of headers: room for them at once rather
    // than an allocation at each growth.
    if (headers_.capacity() == 0) headers_.reserve(kExpectedHeaders);
    headers_.emplace_back(std::string(name), std::string(value));
    return;
  }
  // Overwrites the first match, which keeps its place in the order, and drops any later ones of
  // the same name.
  first->second = std::string(value);
  headers_.erase(std::remove_if(first + 1, headers_.end(), same_name), headers_.end());
}

void ResponseWriter::WriteHeader(unsigned status) {
  if (!status_) status_ = status;
}

void ResponseWriter::Write(std::string_view bytes) {
  if (!status_) status_ = 200;
  body_.append(bytes);
}

Status ResponseWriter::StartStream() {
  if (stream_ == nullptr) return Fail("this response cannot be streamed");
  // The status is settled before the stream sees the writer; a later WriteHeader changes nothing.
  if (!status_) status_ = 200;
  streaming_ = true;
  return stream_->Start(*this);
}

Status ResponseWriter::WriteChunk(std::string_view bytes) {
  // Bytes that Write collected earlier go out ahead of these, in the same piece.
  Write(bytes);
  return Flush();
}

Status ResponseWriter::Flush() {
  if (Status started = StartStream(); !started) return started;
  if (body_.empty()) return Ok();
  Status sent = stream_->Send(body_);
  if (sent) streamed_bytes_ += body_.size();
  // Cleared after a failure too: the piece is not kept for another try, and only pieces sent
  // without error are counted.
  body_.clear();
  return sent;
}

Status ResponseStream::StartHeartbeat(const ResponseWriter&, std::string_view,
                                      std::chrono::milliseconds) {
  return Fail("this response cannot keep itself alive");
}

Status ResponseWriter::StartHeartbeat(const ResponseWriter& head, std::string_view piece,
                                      std::chrono::milliseconds every) {
  if (stream_ == nullptr) return Fail("this response cannot keep itself alive");
  if (beat_head_) return Fail("a heartbeat is already running");
  if (Status started = stream_->StartHeartbeat(head, piece, every); !started) return started;
  // Set only once the stream has accepted the heartbeat, so its presence marks one as running. It
  // is a copy, so later changes to `head` do not alter what StopHeartbeat restores.
  beat_head_ = Head{head.status(), head.headers()};
  return Ok();
}

void ResponseWriter::StopHeartbeat() {
  if (!beat_head_) return;
  ResponseStream::HeartbeatReport report = stream_->StopHeartbeat();
  // What the client got is what the beat's head said.
  if (report.started_response) {
    status_ = beat_head_->status;
    headers_ = std::move(beat_head_->headers);
    streaming_ = true;
  }
  streamed_bytes_ += report.body_bytes;
  beat_head_.reset();
}

std::optional<std::string_view> ResponseWriter::Header(std::string_view name) const {
  return FirstValue(headers_, name);
}

}  // namespace platform::http
