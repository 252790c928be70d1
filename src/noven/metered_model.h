// A model client that times each call of the one it wraps and notes its
// outcome for the request the call's context belongs to (request_notes.h):
// "ok", "timeout" (the call's deadline passed), "cancelled" (the client went
// away) or "error". A call with the compressor's instructions is a
// "compress" call, any other an "answer" call. An answer cut off at the
// model's token limit (finish reason "length") is noted too. The result is
// passed through untouched.
#ifndef NOVEN_METERED_MODEL_H_
#define NOVEN_METERED_MODEL_H_

#include <string>

#include "noven/model_client.h"

namespace noven {

class MeteredModelClient final : public ModelClient {
 public:
  explicit MeteredModelClient(ModelClient& inner) : inner_(inner) {}

  platform::Result<ModelAnswer> Complete(const platform::Context& ctx,
                                         const ModelCall& call) override;
  platform::Result<ModelAnswer> Stream(const platform::Context& ctx, const ModelCall& call,
                                       AnswerSink& sink) override;

 private:
  template <class Call>
  platform::Result<ModelAnswer> Metered(const platform::Context& ctx, const ModelCall& call,
                                        Call&& run);

  ModelClient& inner_;
};

}  // namespace noven

#endif  // NOVEN_METERED_MODEL_H_
