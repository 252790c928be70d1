#include "noven/request_notes.h"

namespace noven {

namespace {

struct Current {
  RequestNotes* notes = nullptr;
  Metrics* metrics = nullptr;
};

thread_local Current current;

}  // namespace

RequestNotesScope::RequestNotesScope(Metrics* metrics) { current = Current{&notes_, metrics}; }

RequestNotesScope::~RequestNotesScope() { current = Current{}; }

Metrics* CurrentMetrics() { return current.metrics; }

void NoteSession(std::string_view sessionID) {
  if (current.notes != nullptr) current.notes->sessionID = sessionID;
}

void NoteModelCall(std::string_view purpose, std::string_view outcome, Seconds took) {
  if (current.metrics != nullptr) current.metrics->ModelCallEnded(purpose, outcome, took);
  if (current.notes != nullptr && purpose == "answer") {
    current.notes->modelOutcome = outcome;
    current.notes->modelTook = took;
  }
}

void NoteAnswerCutOff() {
  if (current.metrics != nullptr) current.metrics->AnswerCutOff();
  if (current.notes != nullptr) current.notes->cutOff = true;
}

void NoteTokens(std::string_view purpose, std::int64_t prompt, std::int64_t completion) {
  if (current.metrics != nullptr) current.metrics->TokensUsed(purpose, prompt, completion);
}

void NoteFirstToken(Seconds took) {
  if (current.metrics != nullptr) current.metrics->FirstToken(took);
}

void NoteUpstreamRefusal(const UpstreamRefusal& refusal) {
  if (current.notes != nullptr) current.notes->refusal = refusal;
}

void NoteCompression(std::string_view outcome) {
  if (current.metrics != nullptr) current.metrics->CompressionEnded(outcome);
  if (current.notes != nullptr) current.notes->compression = outcome;
}

void NoteSaveFailed(std::string_view role) {
  if (current.metrics != nullptr) current.metrics->SaveFailed(role);
  if (current.notes == nullptr) return;
  std::string& roles = current.notes->saveFailed;
  if (!roles.empty()) roles += ',';
  roles += role;
}

void NoteClientGone() {
  if (current.notes != nullptr) current.notes->clientGone = true;
}

void NoteStreamFailed(unsigned status) {
  if (current.notes != nullptr) current.notes->streamFailure = status;
}

void NoteError(std::string_view cause) {
  if (current.notes != nullptr) current.notes->error = cause;
}

void NoteAskEnded(std::string_view outcome) {
  if (current.metrics != nullptr) current.metrics->AskEnded(outcome);
}

}  // namespace noven
