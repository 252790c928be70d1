// A Store that times every operation of the store it wraps, for
// noven_store_operation_seconds{op}, and otherwise is that store: the same
// outcomes and texts, the same connections. The argument checks run once,
// here, as for any Store; the wrapped store only does the reads and writes.
// The operations and their labels:
//   save_message, save_turn, load_turns (a session's messages, whole or
//   after an id), save_summary, load_summary, history (a page for a
//   reader), delete, ping.
// Thread-safe as the wrapped store is.
#ifndef NOVEN_TIMED_STORE_H_
#define NOVEN_TIMED_STORE_H_

#include "noven/metrics.h"
#include "noven/store.h"

namespace noven {

class TimedStore final : public Store {
 public:
  // Both must outlive this store.
  TimedStore(Store& inner, Metrics& metrics) : inner_(inner), metrics_(metrics) {}

  platform::Status Ping() override;
  void Close() override { inner_.Close(); }
  platform::PoolUse ConnectionUse() override { return inner_.ConnectionUse(); }

 private:
  platform::Status DoSaveMessage(std::string_view sessionID, std::string_view role,
                                 std::string_view content) override;
  platform::Status DoSaveTurn(std::string_view sessionID, std::string_view question,
                              std::string_view answer) override;
  platform::Result<std::vector<StoredMessage>> DoLoadMessages(
      std::string_view sessionID, std::optional<std::int64_t> afterID) override;
  platform::Status DoSaveSummary(std::string_view sessionID, std::string_view summaryText,
                                 std::int64_t untilID) override;
  platform::Result<std::optional<SessionSummary>> DoLoadSummary(
      std::string_view sessionID) override;
  platform::Result<std::vector<HistoryEntry>> DoLoadHistoryPage(std::string_view sessionID,
                                                                std::int64_t afterID,
                                                                std::size_t limit) override;
  platform::Result<Deletion> DoDeleteSession(std::string_view sessionID) override;

  // Runs `operation`, recording how long it took under `op`.
  template <typename Operation>
  auto Timed(std::string_view op, Operation operation);

  Store& inner_;
  Metrics& metrics_;
};

}  // namespace noven

#endif  // NOVEN_TIMED_STORE_H_
