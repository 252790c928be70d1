#include "noven/openai_stream.h"

#include <string>

namespace noven {

namespace {

std::string Event(std::string_view data) {
  std::string event = "data: ";
  event.append(data).append("\n\n");
  return event;
}

}  // namespace

void ChunkStream::OnDelta(std::string_view piece) {
  // An empty piece says nothing, and must not start the response early.
  if (piece.empty()) return;
  std::string bytes;
  if (!started_) {
    Start();
    bytes = Event(EncodeRoleChunk(head_));
  }
  bytes += Event(EncodeContentChunk(head_, piece));
  Send(bytes);
}

bool ChunkStream::Deliver(const ModelAnswer& answer) {
  // The model's client hands over every answer's text as pieces, and an
  // answer is never empty; a stream that somehow had none still opens
  // with the role, as clients expect.
  std::string bytes;
  if (!started_) {
    Start();
    bytes = Event(EncodeRoleChunk(head_));
  }
  bytes += Event(EncodeFinishChunk(head_, ProtocolFinishReason(answer.finishReason)));
  if (include_usage_ && answer.usage) bytes += Event(EncodeUsageChunk(head_, *answer.usage));
  bytes += "data: [DONE]\n\n";
  return Send(bytes);
}

void ChunkStream::Fail(const ChatError& error) {
  if (started_) Send(Event(EncodeChatError(error)));
}

void ChunkStream::Start() {
  started_ = true;
  w_.SetHeader("Content-Type", "text/event-stream");
  w_.SetHeader("Cache-Control", "no-cache");
  // nginx buffers responses unless told otherwise; a stream must not wait.
  w_.SetHeader("X-Accel-Buffering", "no");
  w_.WriteHeader(200);
  if (!w_.StartStream()) failed_ = true;
}

bool ChunkStream::Send(std::string_view bytes) {
  // A failed write has already cancelled the request's context, which ends
  // the model call; the rest is dropped.
  if (failed_) return false;
  if (!w_.WriteChunk(bytes)) failed_ = true;
  return !failed_;
}

}  // namespace noven
