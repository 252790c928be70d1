#include "noven/event_stream.h"

#include <string>

#include "platform/json_writer.h"

namespace noven {

EventStream::EventStream(platform::http::ResponseWriter& w, std::chrono::milliseconds keepAlive)
    : w_(w), keep_alive_(keepAlive), last_sent_(std::chrono::steady_clock::now()) {
  ticker_ = std::thread([this] { KeepAlive(); });
}

EventStream::~EventStream() { StopKeepAlive(); }

void EventStream::StopKeepAlive() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (ticker_.joinable()) ticker_.join();
}

bool EventStream::started() {
  std::lock_guard lock(mu_);
  return started_;
}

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
  std::lock_guard lock(mu_);
  StartLocked();
  return SendLocked(bytes);
}

// Runs beside the ask: the ask's thread is busy with the model, so only
// another thread can speak up during a long silence.
void EventStream::KeepAlive() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    const auto due = last_sent_ + keep_alive_;
    if (std::chrono::steady_clock::now() >= due) {
      StartLocked();
      SendLocked(": keep-alive\n\n");
      continue;
    }
    wake_.wait_until(lock, due, [this] { return stopping_; });
  }
}

void EventStream::StartLocked() {
  if (started_) return;
  started_ = true;
  w_.SetHeader("Content-Type", "text/event-stream");
  // As every API answer: a cache must keep no copy of a learner's answer.
  w_.SetHeader("Cache-Control", "no-store");
  // nginx buffers responses unless told otherwise; a stream must not wait.
  w_.SetHeader("X-Accel-Buffering", "no");
  w_.WriteHeader(200);
  if (!w_.StartStream()) failed_ = true;
}

bool EventStream::SendLocked(std::string_view bytes) {
  last_sent_ = std::chrono::steady_clock::now();
  // A failed write has already cancelled the request's context, which ends
  // the model call; the rest is dropped.
  if (failed_) return false;
  if (!w_.WriteChunk(bytes)) failed_ = true;
  return !failed_;
}

}  // namespace noven
