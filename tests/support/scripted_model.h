// A ModelClient that answers from a script, records each call, and never
// touches the network: for tests of what the ask does with the model's
// answers, failures and time-outs.
#ifndef TESTS_SUPPORT_SCRIPTED_MODEL_H_
#define TESTS_SUPPORT_SCRIPTED_MODEL_H_

#include <deque>
#include <mutex>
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

  static ModelTurn Answer(std::string text) { return {Kind::kAnswer, std::move(text)}; }
  static ModelTurn Fail(std::string text) { return {Kind::kFail, std::move(text)}; }
  static ModelTurn Hang() { return {Kind::kWaitForEnd, "operation was cancelled"}; }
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

 private:
  mutable std::mutex mu_;
  std::deque<ModelTurn> turns_;
  std::vector<RecordedCall> calls_;
};

}  // namespace noven_test

#endif  // TESTS_SUPPORT_SCRIPTED_MODEL_H_
