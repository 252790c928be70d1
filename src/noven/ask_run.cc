#include "noven/ask_run.h"

#include <string>
#include <string_view>

#include "noven/metrics.h"
#include "noven/request_notes.h"
#include "platform/console.h"

namespace noven {

namespace {

// The outcome label of an ask in the metrics.
std::string_view AskOutcome(const AskResult& answer) {
  if (answer) return "ok";
  switch (answer.error().kind) {
    case AskFailure::kPrompt:
      return "prompt";
    case AskFailure::kBusy:
      return "busy";
    case AskFailure::kContext:
      return "context";
    case AskFailure::kTimeout:
      return "timeout";
    case AskFailure::kCancelled:
      return "cancelled";
    case AskFailure::kUpstream:
      return "upstream";
  }
  return "unknown";
}

// Whether standard output gets the failure's cause. It always has for a
// model call that failed before its deadline, whoever ended it, so that
// line stays as it was even now that a learner's leaving is told apart.
bool PrintsModelError(const AskError& failure) {
  if (failure.kind == AskFailure::kUpstream) return true;
  if (failure.waitingForSlot) return false;
  return failure.kind == AskFailure::kCancelled && !failure.afterAnswer;
}

}  // namespace

AskResult RunNotedAsk(const AskService& asker, platform::http::Request& r, const AskRequest& req,
                      AnswerDelivery* delivery) {
  const platform::Context& ctx = *r.context;
  NoteSession(ctx, req.SessionID);
  AskResult answer = [&] {
    AskInFlight inFlight(RequestMetrics(ctx));
    return asker.Ask(r.context, req, delivery);
  }();
  NoteAskEnded(ctx, AskOutcome(answer));
  if (answer) return answer;
  // A learner who left is no failure to explain.
  if (answer.error().kind == AskFailure::kCancelled) {
    NoteClientGone(ctx);
  } else {
    NoteError(ctx, answer.error().detail);
  }
  if (PrintsModelError(answer.error())) {
    platform::WriteStdout("The AskLLM error:\n" + answer.error().detail);
  }
  return answer;
}

}  // namespace noven
