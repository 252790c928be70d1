#include "noven/ask_service.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "noven/request_notes.h"

namespace noven {

namespace {

std::unexpected<AskError> Failed(AskFailure kind, const platform::Error& cause) {
  return std::unexpected(AskError{kind, cause.message(), {}, false});
}

// Which of the ask's ends stopped a failed model call decides the kind,
// not the error's text: a learner who went away is no time-out, and no
// fault of the model's.
AskFailure ModelFailureKind(const platform::Context& ctx) {
  switch (ctx.state()) {
    case platform::Context::State::kDeadlineExceeded:
      return AskFailure::kTimeout;
    case platform::Context::State::kCanceled:
      return AskFailure::kCancelled;
    case platform::Context::State::kActive:
      break;
  }
  return AskFailure::kUpstream;
}

}  // namespace

AskResult AskService::Ask(const std::shared_ptr<const platform::Context>& requestCtx,
                          const AskRequest& request, AnswerDelivery* delivery) const {
  const std::string_view skill = request.Skill.empty() ? settings_.defaultSkill : request.Skill;

  // The deadline starts before the prompt is read, so a slow disk counts
  // against the model's time rather than extending the whole ask.
  std::shared_ptr<platform::Context> ctx =
      platform::Context::WithTimeout(requestCtx, settings_.askDeadline);

  platform::Result<std::string> systemPrompt = prompts_.SystemPrompt(skill);
  if (!systemPrompt) return Failed(AskFailure::kPrompt, systemPrompt.error());

  // Held until the answer's model call ends, compression included.
  platform::SlotLimiter::Slot slot;
  if (std::optional<AskError> refused = TakeModelSlot(*ctx, slot)) {
    return std::unexpected(std::move(*refused));
  }

  platform::Result<std::vector<Message>> contextMsgs = contexts_.BuildModelContext(
      *ctx, request.SessionID, *systemPrompt, request.Question, delivery);
  if (!contextMsgs) return Failed(AskFailure::kContext, contextMsgs.error());

  std::string retryAfter;
  const ModelCall call{*systemPrompt, request.Question, *contextMsgs, &retryAfter};
  platform::Result<ModelAnswer> answer =
      delivery ? model_.Stream(*ctx, call, *delivery) : model_.Complete(*ctx, call);
  slot = {};
  if (!answer) {
    const AskFailure kind = ModelFailureKind(*ctx);
    std::unexpected<AskError> failed = Failed(kind, answer.error());
    if (kind == AskFailure::kUpstream) failed.error().retryAfter = std::move(retryAfter);
    return failed;
  }
  if (delivery != nullptr && !delivery->Deliver(*answer)) {
    return std::unexpected(
        AskError{AskFailure::kCancelled, "the answer could not be sent to the learner", {}, true});
  }

  SaveOrRecord(*ctx, request.SessionID, request.Question, answer->text);
  return std::move(*answer);
}

// A slot, or the failure that ends the ask: busy once the wait is over, or
// the kind that says which end of the ask stopped it waiting.
std::optional<AskError> AskService::TakeModelSlot(const platform::Context& ctx,
                                                  platform::SlotLimiter::Slot& slot) const {
  switch (modelSlots_.Take(ctx, settings_.modelSlotWait, slot)) {
    case platform::SlotLimiter::Outcome::kTaken:
      return std::nullopt;
    case platform::SlotLimiter::Outcome::kCancelled:
      return AskError{
          ModelFailureKind(ctx), "the ask ended while it waited for a model slot", {}, false, true};
    case platform::SlotLimiter::Outcome::kTimedOut:
      break;
  }
  // Slots free up as answers end, so a second later is a fair try.
  return AskError{AskFailure::kBusy,
                  "busy: all " + std::to_string(settings_.maxModelCalls) +
                      " model call slots (NOVEN_MAX_MODEL_CALLS) stayed taken for " +
                      std::to_string(settings_.modelSlotWait.count()) + " ms",
                  "1", false};
}

// One write for the question and its answer: another ask of the session
// cannot store its turn between them. A failed write does not fail the
// ask: the learner still gets the answer, and the event log says that both
// halves of the exchange are missing, the question's first, as two saves
// that failed would have said.
void AskService::SaveOrRecord(const platform::Context& ctx, std::string_view sessionID,
                              std::string_view question, std::string_view answer) const {
  platform::Status saved = store_.SaveTurn(sessionID, question, answer);
  if (saved) return;
  for (std::string_view role : {"user", "assistant"}) {
    NoteSaveFailed(ctx, role);
    (void)log_.Append("save_message_failed", {"role", role, "err", saved.error().message()});
  }
}

}  // namespace noven
