/*
 * Splits the incoming bytes into lines and the lines into events. Bytes gather in one buffer until
 * a line ending, then the line is parsed, and a blank line hands the collected name and data to
 * the callback. All of this state outlives a call, so chunks may break anywhere, even inside a
 * CRLF pair.
 */
#include "platform/sse_reader.h"

#include <utility>

namespace platform::sse {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

Status Reader::Feed(std::string_view chunk, const OnEvent& on_event) {
  if (failed_) return std::unexpected(*failed_);
  for (char c : chunk) {
    // The flag survives the end of a chunk. Without it, the LF of a CRLF would count as a blank
    // line and complete the event early.
    if (after_cr_) {
      after_cr_ = false;
      if (c == '\n') continue;
    }
    if (c == '\r' || c == '\n') {
      after_cr_ = c == '\r';
      if (Status taken = TakeLine(on_event); !taken) {
        failed_ = taken.error();
        return taken;
      }
      continue;
    }
    line_.push_back(c);
    // With a limit of 10 and 6 bytes of data kept, the fifth byte of the next line makes 11 and
    // fails.
    if (line_.size() + data_.size() > max_event_bytes_) {
      failed_ = Error("event longer than " + std::to_string(max_event_bytes_) + " bytes");
      return std::unexpected(*failed_);
    }
  }
  return Ok();
}

Status Reader::TakeLine(const OnEvent& on_event) {
  std::string line = std::exchange(line_, std::string());
  if (first_line_) {
    first_line_ = false;
    if (line.starts_with(kByteOrderMark)) line.erase(0, kByteOrderMark.size());
  }
  if (line.empty()) {
    // An event without data lines is dropped, name and all, as browsers do.
    const bool dispatch = has_data_;
    has_data_ = false;
    Event event{name_.empty() ? "message" : std::exchange(name_, std::string()),
                std::exchange(data_, std::string())};
    if (!dispatch) return Ok();
    return on_event(event);
  }
  if (line.front() == ':') return Ok();

  const std::size_t colon = line.find(':');
  std::string_view field(line);
  std::string_view value;
  if (colon != std::string::npos) {
    field = std::string_view(line).substr(0, colon);
    value = std::string_view(line).substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (field == "data") {
    // Tests the flag, not the text, so two empty data lines still give one line feed.
    if (has_data_) data_.push_back('\n');
    data_.append(value);
    has_data_ = true;
  } else if (field == "event") {
    name_ = std::string(value);
  }
  return Ok();
}

}  // namespace platform::sse
