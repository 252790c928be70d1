/*
 * Wraps both ways of calling the model in one measuring path. Complete and Stream pass their inner
 * call as a function to Metered, which runs it, notes refusal, outcome, duration and tokens
 * against the context, and returns the result. Stream also puts a timing sink between the inner
 * client and the caller's.
 */
#include "noven/metered_model.h"

#include <chrono>

#include "noven/context.h"
#include "noven/request_notes.h"

namespace noven {

namespace {

// The deadline is tested before Done: should a context past its deadline also report Done, the
// other order would note a timeout as cancelled.
std::string_view OutcomeOf(const platform::Context& ctx, bool answered) {
  if (answered) return "ok";
  if (ctx.DeadlineExceeded()) return "timeout";
  if (ctx.Done()) return "cancelled";
  return "error";
}

}  // namespace

template <class Call>
platform::Result<ModelAnswer> MeteredModelClient::Metered(const platform::Context& ctx,
                                                          const ModelCall& call, Call&& run) {
  // The caller's own place for a refusal is kept; without one, the refusal
  // still reaches the request's notes.
  UpstreamRefusal refusal;
  // A copy, since the caller's call is const. It may point at the local refusal, so it must not be
  // kept beyond this function.
  ModelCall observed = call;
  if (observed.refusal == nullptr) observed.refusal = &refusal;
  const auto start = std::chrono::steady_clock::now();
  platform::Result<ModelAnswer> result = run(observed);
  if (observed.refusal->status != 0) NoteUpstreamRefusal(ctx, *observed.refusal);
  const Seconds took = std::chrono::steady_clock::now() - start;
  // The purpose is read off the instructions, so a compression must pass CompressorInstructions
  // unchanged or it is counted as an answer.
  const bool compress = call.systemPrompt == CompressorInstructions;
  NoteModelCall(ctx, compress ? "compress" : "answer", OutcomeOf(ctx, result.has_value()), took);
  if (result && !compress && result->finishReason == "length") NoteAnswerCutOff(ctx);
  if (result && result->usage) {
    NoteTokens(ctx, compress ? "compress" : "answer", result->usage->PromptTokens,
               result->usage->CompletionTokens);
  }
  return result;
}

platform::Result<ModelAnswer> MeteredModelClient::Complete(const platform::Context& ctx,
                                                           const ModelCall& call) {
  return Metered(ctx, call, [&](const ModelCall& c) { return inner_.Complete(ctx, c); });
}

platform::Result<ModelAnswer> MeteredModelClient::Stream(const platform::Context& ctx,
                                                         const ModelCall& call, AnswerSink& sink) {
  // Times the first piece on its way to the caller's sink.
  class FirstPieceTimer final : public AnswerSink {
   public:
    FirstPieceTimer(const platform::Context& ctx, AnswerSink& inner) : ctx_(ctx), inner_(inner) {}
    void OnDelta(std::string_view piece) override {
      // Only the first piece is noted; later ones go straight through.
      if (!seen_) {
        seen_ = true;
        NoteFirstToken(ctx_, std::chrono::steady_clock::now() - start_);
      }
      inner_.OnDelta(piece);
    }

   private:
    const platform::Context& ctx_;
    AnswerSink& inner_;
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    bool seen_ = false;
  };
  FirstPieceTimer timed(ctx, sink);
  return Metered(ctx, call, [&](const ModelCall& c) { return inner_.Stream(ctx, c, timed); });
}

}  // namespace noven
