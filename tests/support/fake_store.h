// An in-memory Store for tests of the ask's logic: the same argument checks
// as every store (they live in Store), rows in memory, ids from 1, and a
// switch per operation that makes it fail with a given text. A summary is
// refused, as by every store, once the message it ends at is gone.
// Thread-safe.
#ifndef TESTS_SUPPORT_FAKE_STORE_H_
#define TESTS_SUPPORT_FAKE_STORE_H_

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "noven/store.h"

namespace noven_test {

struct FakeRow {
  std::string session;
  noven::StoredMessage message;
};

class FakeStore final : public noven::Store {
 public:
  // Each operation fails with this text while it is set.
  std::optional<std::string> fail_load_messages;
  std::optional<std::string> fail_load_summary;
  std::optional<std::string> fail_save_summary;
  // Saves of this role fail ("user" or "assistant"); any role when "*". A
  // turn, holding both roles, fails whole for any of the three.
  std::optional<std::string> fail_save_role;
  // What a deletion that succeeds says it left behind (Deletion::residue).
  std::string deletion_residue;

  // The stored messages of one session, oldest first.
  std::vector<noven::StoredMessage> Messages(const std::string& session) const;
  std::optional<noven::SessionSummary> Summary(const std::string& session) const;
  // Stores a message without the checks; returns its id.
  std::int64_t Put(const std::string& session, const std::string& role, const std::string& content);

  platform::Status Ping() override { return platform::Ok(); }
  void Close() override {}

 private:
  platform::Status DoSaveMessage(std::string_view sessionID, std::string_view role,
                                 std::string_view content) override;
  platform::Result<std::vector<noven::StoredMessage>> DoLoadMessages(
      std::string_view sessionID, std::optional<std::int64_t> afterID) override;
  platform::Status DoSaveSummary(std::string_view sessionID, std::string_view summaryText,
                                 std::int64_t untilID) override;
  platform::Result<std::optional<noven::SessionSummary>> DoLoadSummary(
      std::string_view sessionID) override;
  platform::Result<std::vector<noven::HistoryEntry>> DoLoadHistoryPage(std::string_view sessionID,
                                                                       std::int64_t afterID,
                                                                       std::size_t limit) override;
  platform::Status DoSaveTurn(std::string_view sessionID, std::string_view question,
                              std::string_view answer) override;
  platform::Result<noven::Deletion> DoDeleteSession(std::string_view sessionID) override;

  mutable std::mutex mu_;
  std::vector<FakeRow> rows_;
  std::map<std::string, noven::SessionSummary, std::less<>> summaries_;
  std::int64_t next_id_ = 1;
};

}  // namespace noven_test

#endif  // TESTS_SUPPORT_FAKE_STORE_H_
