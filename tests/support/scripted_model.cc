/*
 * Plays back scripted turns in place of a real model. Complete and Stream both go through Take,
 * which records the call and picks the turn under the mutex, then through Outcome, which turns it
 * into an answer or an error. Outcome runs without the lock, so a test can read calls() or script
 * more turns while a hanging call waits.
 */
#include "support/scripted_model.h"

#include <chrono>
#include <thread>

namespace noven_test {

ModelTurn ScriptedModel::Take(const noven::ModelCall& call) {
  ModelTurn turn = ModelTurn::Answer("ok");
  std::lock_guard lock(mu_);
  // Copies the prompt and the question into strings of their own. The call is recorded before its
  // outcome, so even one that fails or hangs is listed.
  calls_.push_back(
      RecordedCall{std::string(call.systemPrompt), call.earlier, std::string(call.question)});
  if (!turns_.empty()) {
    turn = std::move(turns_.front());
    turns_.pop_front();
  }
  return turn;
}

platform::Result<noven::ModelAnswer> ScriptedModel::Complete(const platform::Context& ctx,
                                                             const noven::ModelCall& call) {
  return Outcome(ctx, Take(call));
}

platform::Result<noven::ModelAnswer> ScriptedModel::Stream(const platform::Context& ctx,
                                                           const noven::ModelCall& call,
                                                           noven::AnswerSink& sink) {
  ModelTurn turn = Take(call);
  for (const std::string& piece : turn.piecesFirst) sink.OnDelta(piece);
  platform::Result<noven::ModelAnswer> answer = Outcome(ctx, turn);
  // Sends the whole text only when no pieces were scripted, or the sink would get the content
  // twice. Scripted pieces are not checked against the answer's text.
  if (answer && turn.piecesFirst.empty()) sink.OnDelta(answer->text);
  return answer;
}

platform::Result<noven::ModelAnswer> ScriptedModel::Outcome(const platform::Context& ctx,
                                                            const ModelTurn& turn) {
  switch (turn.kind) {
    case ModelTurn::Kind::kAnswer:
      return noven::ModelAnswer{turn.text, turn.finishReason, turn.usage};
    case ModelTurn::Kind::kFail:
      return platform::Fail(turn.text);
    case ModelTurn::Kind::kWaitForEnd:
      // Polls, as the real client does, so a context that never ends is the
      // test's own fault and shows as a hang rather than a wrong answer.
      while (!ctx.Done()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      return platform::Fail(turn.text);
  }
  return platform::Fail("unreachable");
}

}  // namespace noven_test
