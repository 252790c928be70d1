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
// The keep-alives are the response's heartbeat: the connection's event
// loop sends them, so an open stream holds no thread beyond the ask's.
//
// Not thread-safe: the ask's thread alone uses it.
#ifndef NOVEN_EVENT_STREAM_H_
#define NOVEN_EVENT_STREAM_H_

#include <chrono>
#include <string_view>

#include "noven/model_client.h"
#include "platform/http/message.h"

namespace noven {

class EventStream final : public AnswerSink {
 public:
  EventStream(platform::http::ResponseWriter& w, std::chrono::milliseconds keepAlive);
  // Stops the keep-alives.
  ~EventStream() override;
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  void OnDelta(std::string_view piece) override;
  // A "status" event; it starts the response as a delta does.
  void OnStatus(std::string_view status) override;

  // Ends the keep-alives; after it, started() no longer changes by itself.
  void StopKeepAlive();

  // Whether the response has started: after this, failures are events.
  // Until StopKeepAlive, a keep-alive may start it unseen.
  bool started() const;

  // The last event; `data` must hold no line feed. False when it could not
  // be sent: the client is gone, now or before. True means the bytes left
  // this process, not that the client read them.
  bool Finish(std::string_view event, std::string_view data);

 private:
  // An event whose data is {"<key>":"<value>"}.
  bool SendObject(std::string_view event, std::string_view key, std::string_view value);
  // "event: <event>\ndata: <data>\n\n", starting the response if need be.
  bool SendEvent(std::string_view event, std::string_view data);
  void Start();

  platform::http::ResponseWriter& w_;
  bool started_ = false;
  bool failed_ = false;  // the client is gone; nothing more is sent
};

}  // namespace noven

#endif  // NOVEN_EVENT_STREAM_H_
