// The server-sent events a streamed ask answers with, written to one
// response: "delta" events with pieces of the answer, then "done" with the
// ask's 200 body or "error" with its failure body, and a ": keep-alive"
// comment after every quiet stretch, since a compression can take long
// before the first piece and proxies drop silent streams.
//
// The response starts (status 200, text/event-stream) only when the first
// piece or keep-alive is due; until then the route may still answer a
// failure as the plain ask does, with its own status.
//
// Thread-safe: the keep-alive thread and the ask's thread write through
// one lock, so events never interleave.
#ifndef NOVEN_EVENT_STREAM_H_
#define NOVEN_EVENT_STREAM_H_

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

#include "noven/model_client.h"
#include "platform/http_server.h"

namespace noven {

class EventStream final : public AnswerSink {
 public:
  EventStream(platform::http::ResponseWriter& w, std::chrono::milliseconds keepAlive);
  // Stops the keep-alive thread.
  ~EventStream() override;
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  void OnDelta(std::string_view piece) override;
  // A "status" event; it starts the response as a delta does.
  void OnStatus(std::string_view status) override;

  // Ends the keep-alives; after it, started() no longer changes by itself.
  void StopKeepAlive();

  // Whether the response has started: after this, failures are events.
  bool started();

  // The last event; `data` must hold no line feed. False when it could not
  // be sent: the client is gone, now or before. True means the bytes left
  // this process, not that the client read them.
  bool Finish(std::string_view event, std::string_view data);

 private:
  // An event whose data is {"<key>":"<value>"}.
  bool SendObject(std::string_view event, std::string_view key, std::string_view value);
  // "event: <event>\ndata: <data>\n\n", starting the response if need be.
  bool SendEvent(std::string_view event, std::string_view data);
  void KeepAlive();
  // Callers hold mu_.
  void StartLocked();
  // False once anything could not be sent.
  bool SendLocked(std::string_view bytes);

  platform::http::ResponseWriter& w_;
  const std::chrono::milliseconds keep_alive_;
  std::mutex mu_;
  std::condition_variable wake_;
  bool started_ = false;
  bool failed_ = false;  // the client is gone; nothing more is sent
  bool stopping_ = false;
  std::chrono::steady_clock::time_point last_sent_;
  std::thread ticker_;
};

}  // namespace noven

#endif  // NOVEN_EVENT_STREAM_H_
