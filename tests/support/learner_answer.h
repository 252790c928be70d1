// What a learner gets from the ask routes, read the way the page reads it:
// the plain ask's JSON body, or the streamed ask's events. Shared by the
// end-to-end tests that check answers from many kinds of upstream reply.
#ifndef TESTS_SUPPORT_LEARNER_ANSWER_H_
#define TESTS_SUPPORT_LEARNER_ANSWER_H_

#include <string>
#include <string_view>
#include <vector>

#include "support/raw_http.h"

namespace noven_test {

inline constexpr char kAskStreamPath[] = "/api/v1/pendrava/ask/stream";

// The streamed ask's response, taken apart. Comment lines (the service's own
// keep-alives) are skipped.
struct StreamedAnswer {
  int status = 0;
  std::vector<std::string> event_names;  // in order: "delta", ..., "done" or "error"
  std::string deltas;                    // every delta's content, joined
  std::string answer;                    // the done event's "answer"; "" without one
  std::string problem;                   // why the body could not be read; "" when it could

  // The last event's name; "" when no event came (a failure answered before
  // the stream started is a plain JSON reply).
  std::string final_event() const { return event_names.empty() ? "" : event_names.back(); }
};
StreamedAnswer ReadStreamedAnswer(const HttpReply& reply);

// The "answer" of a plain ask's 200 body; "" when there is none.
std::string PlainAnswer(const HttpReply& reply);

// A raw event-stream body cut after each blank line, so that every event
// (comments too) can be sent in a chunk of its own.
std::vector<std::string> SplitEvents(std::string_view body);

}  // namespace noven_test

#endif  // TESTS_SUPPORT_LEARNER_ANSWER_H_
