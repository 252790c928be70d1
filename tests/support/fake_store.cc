/*
 * Keeps messages in one vector in the order they were stored and one summary per session in a map,
 * with one mutex over both and the id counter. A failure switch is tested before any data is
 * touched, so a call it fails changes nothing. The mutex is not recursive: methods that go through
 * Put, Messages or Summary leave the locking to them, while those that touch the data directly
 * lock once themselves.
 */
#include "support/fake_store.h"

#include <algorithm>
#include <utility>

namespace noven_test {

using platform::Fail;

std::vector<noven::StoredMessage> FakeStore::Messages(const std::string& session) const {
  std::lock_guard lock(mu_);
  std::vector<noven::StoredMessage> out;
  for (const FakeRow& row : rows_) {
    if (row.session == session) out.push_back(row.message);
  }
  return out;
}

std::optional<noven::SessionSummary> FakeStore::Summary(const std::string& session) const {
  std::lock_guard lock(mu_);
  auto it = summaries_.find(session);
  if (it == summaries_.end()) return std::nullopt;
  return it->second;
}

std::int64_t FakeStore::Put(const std::string& session, const std::string& role,
                            const std::string& content) {
  std::lock_guard lock(mu_);
  // One counter serves all sessions, so a session's own ids rise but may have gaps.
  const std::int64_t id = next_id_++;
  rows_.push_back(FakeRow{session, noven::StoredMessage{id, role, content}});
  return id;
}

platform::Status FakeStore::DoSaveMessage(std::string_view sessionID, std::string_view role,
                                          std::string_view content) {
  if (fail_save_role && (*fail_save_role == "*" || *fail_save_role == role)) {
    return Fail("disk I/O error (10)");
  }
  Put(std::string(sessionID), std::string(role), std::string(content));
  return platform::Ok();
}

platform::Status FakeStore::DoSaveTurn(std::string_view sessionID, std::string_view question,
                                       std::string_view answer) {
  if (fail_save_role) return Fail("disk I/O error (10)");
  // Held over both inserts, so no other message gets an id between question and answer.
  std::lock_guard lock(mu_);
  for (auto [role, content] : {std::pair{"user", question}, std::pair{"assistant", answer}}) {
    rows_.push_back(FakeRow{std::string(sessionID),
                            noven::StoredMessage{next_id_++, role, std::string(content)}});
  }
  return platform::Ok();
}

platform::Result<std::vector<noven::StoredMessage>> FakeStore::DoLoadMessages(
    std::string_view sessionID, std::optional<std::int64_t> afterID) {
  if (fail_load_messages) return Fail(*fail_load_messages);
  std::vector<noven::StoredMessage> messages = Messages(std::string(sessionID));
  if (afterID) {
    // afterID itself is excluded: with ids 1, 2, 3 and afterID 2 only 3 remains.
    std::erase_if(messages, [&](const noven::StoredMessage& m) { return m.ID <= *afterID; });
  }
  return messages;
}

platform::Status FakeStore::DoSaveSummary(std::string_view sessionID, std::string_view summaryText,
                                          std::int64_t untilID) {
  if (fail_save_summary) return Fail(*fail_save_summary);
  std::lock_guard lock(mu_);
  // Checked under the same lock as the write below, so a deletion in another thread cannot slip in
  // between. The message must belong to this session, not merely exist.
  const bool held = std::any_of(rows_.begin(), rows_.end(), [&](const FakeRow& row) {
    return row.session == sessionID && row.message.ID == untilID;
  });
  if (!held) return Fail(std::string(noven::kSummaryOfMissingTurns));
  summaries_[std::string(sessionID)] =
      noven::SessionSummary{std::string(sessionID), std::string(summaryText), untilID};
  return platform::Ok();
}

platform::Result<std::optional<noven::SessionSummary>> FakeStore::DoLoadSummary(
    std::string_view sessionID) {
  if (fail_load_summary) return Fail(*fail_load_summary);
  return Summary(std::string(sessionID));
}

platform::Result<std::vector<noven::HistoryEntry>> FakeStore::DoLoadHistoryPage(
    std::string_view sessionID, std::int64_t afterID, std::size_t limit) {
  if (fail_load_messages) return Fail(*fail_load_messages);
  std::vector<noven::HistoryEntry> page;
  for (const noven::StoredMessage& m : Messages(std::string(sessionID))) {
    if (m.ID <= afterID) continue;
    // Tested before adding, so a limit of 0 gives an empty page; ids 1 to 5 with afterID 2 and
    // limit 2 give 3 and 4.
    if (page.size() == limit) break;
    page.push_back(noven::HistoryEntry{m.ID, m.Role, m.Content, "2026-12-16T07:00:00Z"});
  }
  return page;
}

platform::Result<noven::Deletion> FakeStore::DoDeleteSession(std::string_view sessionID) {
  std::lock_guard lock(mu_);
  // A session without rows is deleted successfully too. The id counter stays, so ids are not used
  // again.
  std::erase_if(rows_, [&](const FakeRow& row) { return row.session == sessionID; });
  summaries_.erase(std::string(sessionID));
  return noven::Deletion{deletion_residue};
}

}  // namespace noven_test
