/*
 * Hangs a notebook on a request's context and turns each later Note call into a metric update, an
 * edit of the notes, or both. The calls find the notebook again through RequestNotebookOf, so
 * WithRequestNotes has to come first. Metrics are updated outside the notebook's lock, so a count
 * and its matching note are two separate steps, and a concurrent Read may fall between them.
 */
#include "noven/request_notes.h"

#include <utility>

namespace noven {

namespace {

// Runs `edit` on the notes of the request `ctx` belongs to, if it has any.
template <class Edit>
void Change(const platform::Context& ctx, Edit&& edit) {
  // The edit runs with the notebook's mutex held, and that mutex is not recursive: an edit must
  // not call Read or another Note function on the same request.
  if (RequestNotebook* notebook = RequestNotebookOf(ctx)) notebook->Change(edit);
}

}  // namespace

RequestNotes RequestNotebook::Read() const {
  // The returned copy is built before the lock is released, so it never shows a half-made edit.
  std::lock_guard lock(mu_);
  return notes_;
}

std::shared_ptr<platform::Context> WithRequestNotes(std::shared_ptr<const platform::Context> parent,
                                                    std::shared_ptr<RequestNotebook> notebook) {
  return platform::Context::WithValue(std::move(parent), std::move(notebook));
}

RequestNotebook* RequestNotebookOf(const platform::Context& ctx) {
  // The lookup is by type, and the pointer is borrowed: the caller must not delete it.
  return ctx.Value<RequestNotebook>();
}

Metrics* RequestMetrics(const platform::Context& ctx) {
  const RequestNotebook* notebook = RequestNotebookOf(ctx);
  return notebook != nullptr ? notebook->metrics() : nullptr;
}

std::string_view RequestIdOf(const platform::Context& ctx) {
  const RequestNotebook* notebook = RequestNotebookOf(ctx);
  // The view points into the notebook's constant string, so it needs no lock but must not outlive
  // the notebook.
  return notebook != nullptr ? std::string_view(notebook->requestID()) : std::string_view();
}

void NoteSession(const platform::Context& ctx, std::string_view sessionID) {
  Change(ctx, [&](RequestNotes& notes) { notes.sessionID = sessionID; });
}

void NoteModelCall(const platform::Context& ctx, std::string_view purpose, std::string_view outcome,
                   Seconds took) {
  // Counted before the purpose check, so calls with other purposes still reach the metrics. A
  // second "answer" call replaces the first one's outcome and time.
  if (Metrics* metrics = RequestMetrics(ctx)) metrics->ModelCallEnded(purpose, outcome, took);
  if (purpose != "answer") return;
  Change(ctx, [&](RequestNotes& notes) {
    notes.modelOutcome = outcome;
    notes.modelTook = took;
  });
}

void NoteAnswerCutOff(const platform::Context& ctx) {
  if (Metrics* metrics = RequestMetrics(ctx)) metrics->AnswerCutOff();
  Change(ctx, [](RequestNotes& notes) { notes.cutOff = true; });
}

void NoteTokens(const platform::Context& ctx, std::string_view purpose, std::int64_t prompt,
                std::int64_t completion) {
  if (Metrics* metrics = RequestMetrics(ctx)) metrics->TokensUsed(purpose, prompt, completion);
}

void NoteFirstToken(const platform::Context& ctx, Seconds took) {
  if (Metrics* metrics = RequestMetrics(ctx)) metrics->FirstToken(took);
}

void NoteUpstreamRefusal(const platform::Context& ctx, const UpstreamRefusal& refusal) {
  Change(ctx, [&](RequestNotes& notes) { notes.refusal = refusal; });
}

void NoteCompression(const platform::Context& ctx, std::string_view outcome) {
  if (Metrics* metrics = RequestMetrics(ctx)) metrics->CompressionEnded(outcome);
  Change(ctx, [&](RequestNotes& notes) { notes.compression = outcome; });
}

void NoteSaveFailed(const platform::Context& ctx, std::string_view role) {
  if (Metrics* metrics = RequestMetrics(ctx)) metrics->SaveFailed(role);
  Change(ctx, [&](RequestNotes& notes) {
    // Failures of "user" and then "assistant" give "user,assistant"; a role that fails twice is
    // listed twice.
    if (!notes.saveFailed.empty()) notes.saveFailed += ',';
    notes.saveFailed += role;
  });
}

void NoteClientGone(const platform::Context& ctx) {
  Change(ctx, [](RequestNotes& notes) { notes.clientGone = true; });
}

void NoteStreamFailed(const platform::Context& ctx, unsigned status) {
  Change(ctx, [&](RequestNotes& notes) { notes.streamFailure = status; });
}

void NoteError(const platform::Context& ctx, std::string_view cause) {
  // A later cause replaces an earlier one.
  Change(ctx, [&](RequestNotes& notes) { notes.error = cause; });
}

void NoteAskEnded(const platform::Context& ctx, std::string_view outcome) {
  if (Metrics* metrics = RequestMetrics(ctx)) metrics->AskEnded(outcome);
}

}  // namespace noven
