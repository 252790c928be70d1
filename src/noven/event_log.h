// The event log: one key=value line per event, appended to a file that is
// opened anew for every event, so an operator may rename it at any time.
//
// Events: "context_compress" (a session's old turns were condensed, or the
// attempt failed) and "save_message_failed" (half of an exchange could not
// be stored although the learner got the answer).
#ifndef NOVEN_EVENT_LOG_H_
#define NOVEN_EVENT_LOG_H_

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/kv_line.h"

namespace noven {

// Sets aside, once, the descriptor that lets an event line be written while
// the process has no other left. Start-up calls it before serving; the
// first event would do it otherwise.
void ReserveEventLogDescriptor();

// Appends one event line to the log at `logPath`. Fails only when the file
// cannot be opened; a failed write is not reported.
platform::Status AppendEventLog(const std::string& logPath, std::string_view event,
                                std::span<const platform::kv::Value> attrs);

inline platform::Status AppendEventLog(const std::string& logPath, std::string_view event,
                                       std::initializer_list<platform::kv::Value> attrs) {
  return AppendEventLog(logPath, event, std::span<const platform::kv::Value>(attrs));
}

// The log of one process, bound to its path. Tests give it a path of their
// own; nothing else about it can be swapped.
class EventLog {
 public:
  explicit EventLog(std::string path) : path_(std::move(path)) {}

  platform::Status Append(std::string_view event,
                          std::initializer_list<platform::kv::Value> attrs) const {
    return AppendEventLog(path_, event, attrs);
  }

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace noven

#endif  // NOVEN_EVENT_LOG_H_
