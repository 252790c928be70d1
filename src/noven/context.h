// The model context of one ask: the session's summary and the messages it
// does not cover, kept under a byte budget by condensing old turns into a
// new summary.
#ifndef NOVEN_CONTEXT_H_
#define NOVEN_CONTEXT_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "noven/model.h"
#include "noven/storage.h"
#include "platform/cancellation.h"
#include "platform/error.h"

namespace noven {

// Compression is attempted once the estimate reaches this many bytes.
inline constexpr std::size_t PayloadLimitBytes = 30 * 1024;
// The newest messages a compression leaves out and keeps verbatim.
inline constexpr std::size_t RecentRawLimit = 8;

// The earlier messages to send before `currentQuestion`.
platform::Result<std::vector<Message>> BuildModelContext(const platform::Context& ctx, Database& db,
                                                         std::string_view sessionID,
                                                         std::string_view systemPrompt,
                                                         std::string_view currentQuestion);

// Condenses `toCompress` through the model and stores the summary, covering
// up to the last message's ID.
platform::Status CompressSession(const platform::Context& ctx, Database& db,
                                 std::string_view sessionID,
                                 const std::vector<StoredMessage>& toCompress);

// The instructions the model receives as its system prompt when it condenses.
extern const std::string_view CompressorInstructions;

// Exposed for tests; pure.
std::string buildCompressMaterial(const std::vector<StoredMessage>& message);
std::vector<Message> storedToMessages(const std::vector<StoredMessage>& in);
std::size_t estimatePayload(std::string_view systemPrompt, const std::vector<Message>& contextMsgs,
                            std::string_view currentQuestion);
struct CompressSplit {
  std::vector<StoredMessage> toCompress;
  std::vector<StoredMessage> recent;
};
CompressSplit splitForCompress(const std::vector<StoredMessage>& all);

}  // namespace noven

#endif  // NOVEN_CONTEXT_H_
