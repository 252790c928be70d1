// A ModelClient that answers from a script, records each call, and never
// touches the network: for tests of what the ask does with the model's
// answers, failures and time-outs.
#ifndef TESTS_SUPPORT_SCRIPTED_MODEL_H_
#define TESTS_SUPPORT_SCRIPTED_MODEL_H_

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "noven/model_client.h"

namespace noven_test {

struct ModelTurn {
  enum class Kind {
    kAnswer,      // returns `text`
    kFail,        // returns the error `text` at once
    kWaitForEnd,  // waits until the call's context ends, then fails with `text`
  };
  Kind kind = Kind::kAnswer;
  std::string text;
  // What an answer says of itself, as an endpoint would.
  std::string finishReason = "stop";
  std::optional<noven::Usage> usage;
  // A streamed call hands these to the sink before its outcome (else the
  // answer's text, whole, once it has it): a stream that fails part-way.
  std::vector<std::string> piecesFirst;

  static ModelTurn Answer(std::string text) { return Of(Kind::kAnswer, std::move(text)); }
  static ModelTurn Fail(std::string text) { return Of(Kind::kFail, std::move(text)); }
  static ModelTurn Hang() { return Of(Kind::kWaitForEnd, "operation was cancelled"); }

 private:
  static ModelTurn Of(Kind kind, std::string text) {
    ModelTurn turn;
    turn.kind = kind;
    turn.text = std::move(text);
    return turn;
  }
};

// What one call was given.
struct RecordedCall {
  std::string systemPrompt;
  std::vector<noven::Message> earlier;
  std::string question;
};

class ScriptedModel final : public noven::ModelClient {
 public:
  // Turns are taken in order; with none left, the answer is "ok".
  void Script(ModelTurn turn) {
    std::lock_guard lock(mu_);
    turns_.push_back(std::move(turn));
  }

  std::vector<RecordedCall> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  platform::Result<noven::ModelAnswer> Complete(const platform::Context& ctx,
                                                const noven::ModelCall& call) override;
  platform::Result<noven::ModelAnswer> Stream(const platform::Context& ctx,
                                              const noven::ModelCall& call,
                                              noven::AnswerSink& sink) override;

 private:
  // Records the call and takes the next turn.
  ModelTurn Take(const noven::ModelCall& call);
  static platform::Result<noven::ModelAnswer> Outcome(const platform::Context& ctx,
                                                      const ModelTurn& turn);

  mutable std::mutex mu_;
  std::deque<ModelTurn> turns_;
  std::vector<RecordedCall> calls_;
};

}  // namespace noven_test

#endif  // TESTS_SUPPORT_SCRIPTED_MODEL_H_
