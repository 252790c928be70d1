#include "noven/event_stream.h"

#include <string>

#include "platform/json_writer.h"

namespace noven {

namespace {

constexpr std::string_view kKeepAlive = ": keep-alive\n\n";

void SetEventStreamHead(platform::http::ResponseWriter& w) {
  w.SetHeader("Content-Type", "text/event-stream");
  // As every API answer: a cache must keep no copy of a learner's answer.
  w.SetHeader("Cache-Control", "no-store");
  // nginx buffers responses unless told otherwise; a stream must not wait.
  w.SetHeader("X-Accel-Buffering", "no");
  w.WriteHeader(200);
}

}  // namespace

EventStream::EventStream(platform::http::ResponseWriter& w, std::chrono::milliseconds keepAlive)
    : w_(w) {
  // The head a keep-alive starts the response with, should it come first.
  platform::http::ResponseWriter head = w;
  SetEventStreamHead(head);
  // A writer that cannot beat (a test's) goes without keep-alives.
  (void)w_.StartHeartbeat(head, kKeepAlive, keepAlive);
}

EventStream::~EventStream() { StopKeepAlive(); }

void EventStream::StopKeepAlive() { w_.StopHeartbeat(); }

bool EventStream::started() const { return started_ || w_.streaming(); }

void EventStream::OnDelta(std::string_view piece) { SendObject("delta", "content", piece); }

void EventStream::OnStatus(std::string_view status) { SendObject("status", "status", status); }

bool EventStream::Finish(std::string_view event, std::string_view data) {
  return SendEvent(event, data);
}

bool EventStream::SendObject(std::string_view event, std::string_view key,
                             std::string_view value) {
  platform::json::Writer data;
  data.BeginObject().Key(key).String(value).EndObject();
  return SendEvent(event, data.str());
}

bool EventStream::SendEvent(std::string_view event, std::string_view data) {
  std::string bytes = "event: ";
  bytes.append(event).append("\ndata: ").append(data).append("\n\n");
  Start();
  // A failed write has already cancelled the request's context, which ends
  // the model call; the rest is dropped.
  if (failed_) return false;
  if (!w_.WriteChunk(bytes)) failed_ = true;
  return !failed_;
}

void EventStream::Start() {
  if (started_) return;
  started_ = true;
  SetEventStreamHead(w_);
  if (!w_.StartStream()) failed_ = true;
}

}  // namespace noven
