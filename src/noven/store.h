// The conversation store: every message of every session, in the order it
// was stored, and for each session the latest summary of its older turns.
//
// The record operations are the whole interface the ask needs. Their
// argument checks, and the wording of the errors they give, belong to the
// store as such and live here, once; a backend supplies only the reads and
// writes behind them (the Do* members). A backend is safe for concurrent use
// from any number of request threads.
//
// Meaning every backend keeps:
// - a message gets an id when it is stored; ids only grow, and a session's
//   history comes back in id order;
// - SaveMessage and SaveTurn return once their rows are stored, or with the
//   reason they are not; a turn's two rows are stored together or not at
//   all, adjacent in the session's history: no other row of the session
//   (from this instance or another) ever falls between a question and its
//   answer;
// - a summary is replaced whole by the next save for its session (the later
//   write stands). It is stored only while the session still holds the
//   message at its until_id, checked in the transaction that stores it: a
//   compression that outlives a deletion cannot bring the deleted turns
//   back as a summary;
// - a session with no summary reads back as an empty one, not as an error.
#ifndef NOVEN_STORE_H_
#define NOVEN_STORE_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "noven/model.h"
#include "platform/error.h"
#include "platform/pool_use.h"

namespace noven {

// What a deletion that succeeded may have left behind.
struct Deletion {
  // Empty unless the store's own clearing of the deleted text (SQLite's
  // checkpoint of its write-ahead log) could not finish; then why, and a
  // copy stays in the store's files until the store next clears them.
  std::string residue;
};

// The error text of a summary refused because the message it ends at is
// no longer stored (its session was deleted meanwhile).
inline constexpr std::string_view kSummaryOfMissingTurns =
    "The summary's last message is no longer stored";

class Store {
 public:
  virtual ~Store() = default;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Appends one message ("user" or "assistant") to a session's history.
  platform::Status SaveMessage(std::string_view sessionID, std::string_view role,
                               std::string_view content);

  // Appends a learner's question ("user") and the answer to it
  // ("assistant") to a session's history, in one write: both rows, next
  // to each other in the session's history, or neither. Checked and failing like SaveMessage, for
  // either text.
  platform::Status SaveTurn(std::string_view sessionID, std::string_view question,
                            std::string_view answer);

  // All of a session's messages, oldest first.
  platform::Result<std::vector<StoredMessage>> LoadMessagesWithID(std::string_view sessionID);

  // The session's messages with ids above `afterID`, oldest first: those a
  // summary covering up to `afterID` does not stand in for. Checked and
  // failing like LoadMessagesWithID.
  platform::Result<std::vector<StoredMessage>> LoadMessagesAfter(std::string_view sessionID,
                                                                 std::int64_t afterID);

  // Stores or replaces a session's summary, provided the session still
  // holds the message whose id is `untilID`; otherwise stores nothing and
  // fails with kSummaryOfMissingTurns.
  platform::Status SaveSummary(std::string_view sessionID, std::string_view summaryText,
                               std::int64_t untilID);

  // A session's summary; an empty one (and no error) when it has none.
  platform::Result<SessionSummary> LoadSummary(std::string_view sessionID);

  // Up to `limit` of a session's messages with ids above `afterID`, oldest
  // first: a page of what a reader of the session sees.
  platform::Result<std::vector<HistoryEntry>> LoadHistoryPage(std::string_view sessionID,
                                                              std::int64_t afterID,
                                                              std::size_t limit);

  // Removes a session's history and summary together, for every reader at
  // once. SQLite leaves no copy of their text in its files (see Deletion
  // for when one stays a while); PostgreSQL keeps the bytes in its files
  // until vacuum and checkpoints have run (README). An ask of the session still running may store its own
  // question and answer afterwards; nothing else of the session returns.
  platform::Result<Deletion> DeleteSession(std::string_view sessionID);

  // Whether the store answers a trivial query on its tables now.
  virtual platform::Status Ping() = 0;

  // How the backend's connections are used now; all zero for a backend
  // without a pool.
  virtual platform::PoolUse ConnectionUse() { return {}; }

  // Releases the backend's connections. Called once, after the last request
  // has been served; no operation may follow.
  virtual void Close() = 0;

 protected:
  Store() = default;
  // Wraps another store's reads and writes, so it calls them directly.
  friend class TimedStore;

  // Called with arguments that passed the checks above. The error texts are
  // the backend's own; SaveMessage and SaveTurn wrap DoSaveMessage's and
  // DoSaveTurn's.
  virtual platform::Status DoSaveMessage(std::string_view sessionID, std::string_view role,
                                         std::string_view content) = 0;
  virtual platform::Status DoSaveTurn(std::string_view sessionID, std::string_view question,
                                      std::string_view answer) = 0;
  // Every message of the session, or only those above `afterID` when given.
  virtual platform::Result<std::vector<StoredMessage>> DoLoadMessages(
      std::string_view sessionID, std::optional<std::int64_t> afterID) = 0;
  // Fails with kSummaryOfMissingTurns when the message is not stored.
  virtual platform::Status DoSaveSummary(std::string_view sessionID, std::string_view summaryText,
                                         std::int64_t untilID) = 0;
  // The stored summary's text and until_id, or nullopt when the session
  // has no row; SessionID is filled in by LoadSummary.
  virtual platform::Result<std::optional<SessionSummary>> DoLoadSummary(
      std::string_view sessionID) = 0;
  virtual platform::Result<std::vector<HistoryEntry>> DoLoadHistoryPage(std::string_view sessionID,
                                                                        std::int64_t afterID,
                                                                        std::size_t limit) = 0;
  virtual platform::Result<Deletion> DoDeleteSession(std::string_view sessionID) = 0;
};

}  // namespace noven

#endif  // NOVEN_STORE_H_
