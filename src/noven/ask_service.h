// One ask, from a validated request to the answer or the reason there is
// none: the system prompt, the session's context (condensing old turns when
// it has grown), the model call under the ask deadline, and the turn's save.
//
// The service knows no HTTP. Each route that asks (the plain one, and any
// later one that answers differently) decodes and validates its request,
// calls Ask, and turns the outcome into its own response.
//
// Promises:
// - Nothing is stored unless the model answered and, when the route hands
//   the answer over itself, the learner received it; then the question and
//   the answer are saved in that order. A save that fails does not fail
//   the ask: the event log says which half of the exchange is missing.
// - Every failure is one of six kinds, in the order the steps run.
// - With a cap on model calls, an ask holds one model slot from before its
//   context is built (which may condense the session) until its answer's
//   model call ends; an ask that finds no slot free within its wait fails
//   as busy, before any model call and with nothing stored.
//
// AskService holds no state of its own beyond its settings and the model
// slots; Ask may be called from many request threads at once if the store,
// the model client and the prompt source allow it.
#ifndef NOVEN_ASK_SERVICE_H_
#define NOVEN_ASK_SERVICE_H_

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "noven/context.h"
#include "noven/event_log.h"
#include "noven/model.h"
#include "noven/model_client.h"
#include "noven/prompt.h"
#include "noven/store.h"
#include "platform/cancellation.h"
#include "platform/slot_limiter.h"

namespace noven {

enum class AskFailure {
  kPrompt,     // the system prompt could not be built
  kBusy,       // every model slot stayed taken for the whole wait
  kContext,    // the session's context could not be read or rebuilt
  kTimeout,    // the model did not answer before the ask deadline
  kCancelled,  // the request's context was cancelled before the answer
               // reached the learner: they left (or the server, past its
               // drain time, stopped waiting)
  kUpstream,   // the model call failed otherwise
};

struct AskError {
  AskFailure kind;
  std::string detail;  // the cause's text, for operators; never for learners
  // An upstream failure because the endpoint was busy may say when to try
  // again (its Retry-After), for the learner's client to honour; a busy
  // failure always does.
  std::string retryAfter;
  // The model had answered and only the handing over failed: `detail` then
  // says so, and holds no error of the model's.
  bool afterAnswer = false;
  // The ask ended while it waited for a model slot: no model call failed.
  bool waitingForSlot = false;
};

using AskResult = std::expected<ModelAnswer, AskError>;

// A route that hands the answer over while it is being made: the pieces as
// the model sends them, then the whole answer before anything is stored.
// Keeping only what the learner received means their history never holds
// an answer they did not see.
class AnswerDelivery : public AnswerSink {
 public:
  // Hands over the whole answer; false when it could not be sent to the
  // learner.
  virtual bool Deliver(const ModelAnswer& answer) = 0;
};

struct AskSettings {
  std::chrono::seconds askDeadline{125};
  std::string defaultSkill = "code_learn";
  ContextSettings context;
  // How many asks may be calling the model at once (0: no cap), and how
  // long an ask waits for a slot before it fails as busy.
  std::size_t maxModelCalls = 0;
  std::chrono::milliseconds modelSlotWait{10000};
};

class AskService {
 public:
  AskService(Store& store, ModelClient& model, const PromptSource& prompts, const EventLog& log,
             AskSettings settings)
      : store_(store),
        model_(model),
        prompts_(prompts),
        log_(log),
        contexts_(store, model, log, settings.context),
        modelSlots_(settings.maxModelCalls),
        settings_(std::move(settings)) {}

  // `request` has passed ValidateAskRequest; an empty skill means the
  // default one. The ask deadline is derived from `requestCtx`, so the ask
  // also ends early when the request's context is cancelled. With
  // `delivery`, the answer is handed over piece by piece as the model sends
  // it (told first when the session is condensed), then whole, and stored
  // only when Deliver says the learner got it; what is stored is always a
  // whole answer.
  AskResult Ask(const std::shared_ptr<const platform::Context>& requestCtx,
                const AskRequest& request, AnswerDelivery* delivery = nullptr) const;

 private:
  std::optional<AskError> TakeModelSlot(const platform::Context& ctx,
                                        platform::SlotLimiter::Slot& slot) const;
  void SaveOrRecord(const platform::Context& ctx, std::string_view sessionID,
                    std::string_view question, std::string_view answer) const;

  Store& store_;
  ModelClient& model_;
  const PromptSource& prompts_;
  const EventLog& log_;
  const ContextBuilder contexts_;
  mutable platform::SlotLimiter modelSlots_;
  const AskSettings settings_;
};

}  // namespace noven

#endif  // NOVEN_ASK_SERVICE_H_
