// Reads a server-sent events stream (the text/event-stream format) as its
// bytes arrive: lines end in LF, CRLF or CR; "field: value" lines build an
// event; a blank line completes it; lines that start with ':' are comments.
// Only the "event" and "data" fields are kept ("id" and "retry" concern
// reconnecting, which a single request never does).
#ifndef PLATFORM_SSE_READER_H_
#define PLATFORM_SSE_READER_H_

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform::sse {

struct Event {
  std::string name;  // "message" when the stream names none
  std::string data;  // the data lines joined by line feeds
};

class Reader {
 public:
  // An event, or a single line, longer than `max_event_bytes` fails the
  // stream rather than being buffered without end.
  explicit Reader(std::size_t max_event_bytes) : max_event_bytes_(max_event_bytes) {}

  using OnEvent = std::function<Status(const Event&)>;

  // Consumes `chunk`, calling `on_event` for each event it completes. The
  // first error, the reader's or on_event's, ends the stream: later calls
  // return it again.
  Status Feed(std::string_view chunk, const OnEvent& on_event);

  // Whether an event has begun and not been completed by a blank line.
  bool Pending() const { return !line_.empty() || has_data_ || !name_.empty(); }

 private:
  Status TakeLine(const OnEvent& on_event);

  std::size_t max_event_bytes_;
  std::string line_;
  std::string name_;
  std::string data_;
  bool has_data_ = false;
  bool after_cr_ = false;  // a CR ended the last line; a LF right after it belongs to it
  bool first_line_ = true;
  std::optional<Error> failed_;
};

}  // namespace platform::sse

#endif  // PLATFORM_SSE_READER_H_
