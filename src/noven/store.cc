/*
 * Checks the arguments of the store's record operations in one place and hands accepted calls to
 * the backend's Do* members. A refused call returns its error without reaching the backend. The
 * functions keep no state of their own; what they add after the backend call is an error prefix on
 * message and turn saves, and the session id on a loaded summary.
 */
#include "noven/store.h"

#include <string>
#include <utility>

namespace noven {

namespace {

using platform::Fail;
using platform::Result;
using platform::Status;

// Compares exactly, so "User" or a role with a trailing space is refused.
bool IsKnownRole(std::string_view role) { return role == "user" || role == "assistant"; }

}  // namespace

Status Store::SaveMessage(std::string_view sessionID, std::string_view role,
                          std::string_view content) {
  // The empty-field test comes before the role test: an empty message is
  // refused as empty whatever role it claims.
  if (sessionID.empty() || content.empty()) return Fail("The Sessionid or Content is empty");
  if (!IsKnownRole(role)) return Fail("The Role didn't exist,Please enter exist Role");
  Status saved = DoSaveMessage(sessionID, role, content);
  if (!saved) return Fail("The err is " + saved.error().message());
  return platform::Ok();
}

Status Store::SaveTurn(std::string_view sessionID, std::string_view question,
                       std::string_view answer) {
  // The same text as two SaveMessage calls would give for the first half
  // they refuse; the role test has nothing to refuse here.
  if (sessionID.empty() || question.empty() || answer.empty()) {
    return Fail("The Sessionid or Content is empty");
  }
  // Passed down as one call rather than two DoSaveMessage calls, so the backend can store both
  // rows together or neither.
  Status saved = DoSaveTurn(sessionID, question, answer);
  if (!saved) return Fail("The err is " + saved.error().message());
  return platform::Ok();
}

Result<std::vector<StoredMessage>> Store::LoadMessagesWithID(std::string_view sessionID) {
  if (sessionID.empty()) return Fail("The sessionID is rmpty");
  // nullopt asks for the whole history, with no lower bound on the id.
  return DoLoadMessages(sessionID, std::nullopt);
}

Result<std::vector<StoredMessage>> Store::LoadMessagesAfter(std::string_view sessionID,
                                                            std::int64_t afterID) {
  if (sessionID.empty()) return Fail("The sessionID is rmpty");
  // The bound is exclusive: with afterID 40, the first message that can come back is 41.
  return DoLoadMessages(sessionID, afterID);
}

Status Store::SaveSummary(std::string_view sessionID, std::string_view summaryText,
                          std::int64_t untilID) {
  if (sessionID.empty() || summaryText.empty()) {
    return Fail("The sessionID or summaryText is empty");
  }
  // The backend's error goes up without a prefix, so the text of kSummaryOfMissingTurns reaches
  // the caller unchanged.
  return DoSaveSummary(sessionID, summaryText, untilID);
}

Result<SessionSummary> Store::LoadSummary(std::string_view sessionID) {
  if (sessionID.empty()) return Fail("The sessionID is empty");
  Result<std::optional<SessionSummary>> stored = DoLoadSummary(sessionID);
  if (!stored) return std::unexpected(stored.error());
  // Two layers are told apart here: a failed read has already returned above, while a missing row
  // becomes an empty summary.
  if (!stored->has_value()) return SessionSummary{};
  SessionSummary summary = std::move(**stored);
  summary.SessionID = std::string(sessionID);
  return summary;
}

Result<std::vector<HistoryEntry>> Store::LoadHistoryPage(std::string_view sessionID,
                                                         std::int64_t afterID, std::size_t limit) {
  if (sessionID.empty()) return Fail("The sessionID is empty");
  // Tested after the session id, so an empty id fails even with a limit of 0.
  if (limit == 0) return std::vector<HistoryEntry>{};
  return DoLoadHistoryPage(sessionID, afterID, limit);
}

Result<Deletion> Store::DeleteSession(std::string_view sessionID) {
  if (sessionID.empty()) return Fail("The sessionID is empty");
  return DoDeleteSession(sessionID);
}

}  // namespace noven
