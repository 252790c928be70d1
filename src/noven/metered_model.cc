#include "noven/metered_model.h"

#include <chrono>

#include "noven/context.h"
#include "noven/request_notes.h"

namespace noven {

namespace {

std::string_view OutcomeOf(const platform::Context& ctx, bool answered) {
  if (answered) return "ok";
  if (ctx.DeadlineExceeded()) return "timeout";
  if (ctx.Done()) return "cancelled";
  return "error";
}

}  // namespace

platform::Result<std::string> MeteredModelClient::Complete(const platform::Context& ctx,
                                                           const ModelCall& call) {
  const auto start = std::chrono::steady_clock::now();
  platform::Result<std::string> result = inner_.Complete(ctx, call);
  const Seconds took = std::chrono::steady_clock::now() - start;
  const std::string_view purpose =
      call.systemPrompt == CompressorInstructions ? "compress" : "answer";
  NoteModelCall(purpose, OutcomeOf(ctx, result.has_value()), took);
  return result;
}

}  // namespace noven
