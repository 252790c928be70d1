/*
 * Each operation goes to the wrapped store with its arguments unchanged, through Timed, which
 * measures the call on the steady clock and reports the duration to the metrics under a fixed
 * label. The lambdas capture by reference, which holds because Timed runs them before the calling
 * method returns.
 */
#include "noven/timed_store.h"

#include <chrono>

namespace noven {

// The return type is deduced from what the lambda returns, so this definition must stand above the
// methods that call it.
template <typename Operation>
auto TimedStore::Timed(std::string_view op, Operation operation) {
  const auto start = std::chrono::steady_clock::now();
  auto outcome = operation();
  // Recorded once the operation has returned and before its outcome is handed on, so a failed
  // Status or Result is timed just like a success. An exception from the operation would skip the
  // record.
  metrics_.StoreOperation(op, std::chrono::steady_clock::now() - start);
  return outcome;
}

platform::Status TimedStore::Ping() {
  return Timed("ping", [&] { return inner_.Ping(); });
}

platform::Status TimedStore::DoSaveMessage(std::string_view sessionID, std::string_view role,
                                           std::string_view content) {
  return Timed("save_message", [&] { return inner_.DoSaveMessage(sessionID, role, content); });
}

platform::Status TimedStore::DoSaveTurn(std::string_view sessionID, std::string_view question,
                                        std::string_view answer) {
  return Timed("save_turn", [&] { return inner_.DoSaveTurn(sessionID, question, answer); });
}

platform::Result<std::vector<StoredMessage>> TimedStore::DoLoadMessages(
    std::string_view sessionID, std::optional<std::int64_t> afterID) {
  return Timed("load_turns", [&] { return inner_.DoLoadMessages(sessionID, afterID); });
}

platform::Status TimedStore::DoSaveSummary(std::string_view sessionID, std::string_view summaryText,
                                           std::int64_t untilID) {
  return Timed("save_summary",
               [&] { return inner_.DoSaveSummary(sessionID, summaryText, untilID); });
}

platform::Result<std::optional<SessionSummary>> TimedStore::DoLoadSummary(
    std::string_view sessionID) {
  return Timed("load_summary", [&] { return inner_.DoLoadSummary(sessionID); });
}

platform::Result<std::vector<HistoryEntry>> TimedStore::DoLoadHistoryPage(
    std::string_view sessionID, std::int64_t afterID, std::size_t limit) {
  return Timed("history", [&] { return inner_.DoLoadHistoryPage(sessionID, afterID, limit); });
}

platform::Result<Deletion> TimedStore::DoDeleteSession(std::string_view sessionID) {
  return Timed("delete", [&] { return inner_.DoDeleteSession(sessionID); });
}

}  // namespace noven
