/*
 * Exercises the metering wrapper around a model client, for what it records and for what it hands
 * on. The table test scripts one call at a time, sends it through the wrapper under a live,
 * expired or cancelled context, then compares the metrics text and the request's notebook with the
 * expected purpose and outcome. The notebook travels inside the context, and a call made without
 * one must still work. The second test follows a refusal's details from the inner model to
 * wherever they are wanted.
 */
#include "noven/metered_model.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "noven/context.h"
#include "noven/request_notes.h"
#include "platform/cancellation.h"
#include "support/exposition.h"
#include "support/scripted_model.h"

namespace noven {
namespace {

using noven_test::ModelTurn;

TEST(MeteredModelTest, NotesEachCallByPurposeAndOutcome) {
  struct Case {
    std::string name;
    ModelTurn turn;
    std::string_view system;
    enum { kLive, kExpired, kCancelled } ctx;
    std::string purpose, outcome;
  };
  const std::vector<Case> cases = {
      {"answer", ModelTurn::Answer("hi"), "tutor", Case::kLive, "answer", "ok"},
      {"failed answer", ModelTurn::Fail("502"), "tutor", Case::kLive, "answer", "error"},
      {"time-out", ModelTurn::Hang(), "tutor", Case::kExpired, "answer", "timeout"},
      {"client gone", ModelTurn::Hang(), "tutor", Case::kCancelled, "answer", "cancelled"},
      {"compression", ModelTurn::Answer("sum"), CompressorInstructions, Case::kLive, "compress",
       "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    noven_test::ScriptedModel inner;
    inner.Script(c.turn);
    MeteredModelClient model(inner);
    // Declared ahead of the notebook that holds its address, so the metrics are destroyed after
    // it.
    Metrics metrics;
    auto notebook = std::make_shared<RequestNotebook>(&metrics);
    auto ctx =
        platform::Context::WithCancel(WithRequestNotes(platform::Context::Background(), notebook));
    std::shared_ptr<const platform::Context> callCtx = ctx;
    // The hanging turn ends when its context does: by a 1 ms timeout laid over the same notes, or
    // below by an explicit cancel. The two must come out as different outcomes, "timeout" and
    // "cancelled".
    if (c.ctx == Case::kExpired) {
      callCtx = platform::Context::WithTimeout(ctx, std::chrono::milliseconds(1));
    } else if (c.ctx == Case::kCancelled) {
      ctx->Cancel();
    }
    const std::vector<Message> none;
    platform::Result<ModelAnswer> got = model.Complete(*callCtx, ModelCall{c.system, "q", none});

    EXPECT_EQ(got.has_value(), c.outcome == "ok") << "the result must pass through";
    if (got) {
      EXPECT_EQ(got->text, c.turn.text);
    }
    ASSERT_EQ(inner.calls().size(), 1u);
    noven_test::Exposition e = noven_test::ParseExposition(metrics.Exposition());
    EXPECT_EQ(e.Value("noven_model_calls_total", {{"purpose", c.purpose}, {"outcome", c.outcome}}),
              1)
        << metrics.Exposition();
    // Compression calls are counted in the metrics but leave the request's modelOutcome empty, so
    // they cannot pass for the outcome of the answer.
    EXPECT_EQ(notebook->Read().modelOutcome, c.purpose == "answer" ? c.outcome : "");
  }
}

// A model whose endpoint refuses every call, saying why.
class RefusingModel final : public ModelClient {
 public:
  platform::Result<ModelAnswer> Complete(const platform::Context&, const ModelCall& call) override {
    if (call.refusal != nullptr) *call.refusal = UpstreamRefusal{422, "bad roles", "s,u,u"};
    return platform::Fail("API request failed with status code: 422");
  }
};

TEST(MeteredModelTest, ARefusalReachesTheRequestsNotesAndTheCallersOwnPlace) {
  RefusingModel inner;
  MeteredModelClient model(inner);
  const std::vector<Message> none;
  {
    auto notebook = std::make_shared<RequestNotebook>(nullptr);
    auto ctx = WithRequestNotes(platform::Context::Background(), notebook);
    // This call names no place for the refusal, and the model writes one only through a non-null
    // pointer, so the wrapper must supply a place for the notes to be filled.
    ASSERT_FALSE(model.Complete(*ctx, ModelCall{"tutor", "q", none}));
    const UpstreamRefusal noted = notebook->Read().refusal;
    EXPECT_EQ(noted.status, 422);
    EXPECT_EQ(noted.reason, "bad roles");
    EXPECT_EQ(noted.roles, "s,u,u");
  }
  UpstreamRefusal own;
  ModelCall call{"tutor", "q", none};
  call.refusal = &own;
  ASSERT_FALSE(model.Complete(*platform::Context::Background(), call));
  EXPECT_EQ(own.status, 422) << "the caller's own place for the refusal was bypassed";
}

}  // namespace
}  // namespace noven
