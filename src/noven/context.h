// The model context of one ask: the session's summary and the messages it
// does not cover, kept under a byte budget by condensing old turns into a
// new summary.
//
// Two steps, kept apart: DecideContext looks at what is stored and says
// what to send and whether to condense (pure); CompressSession condenses
// (a model call and a summary write). BuildModelContext runs them in order
// against the store, the model and the event log.
#ifndef NOVEN_CONTEXT_H_
#define NOVEN_CONTEXT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "noven/config.h"
#include "noven/event_log.h"
#include "noven/model.h"
#include "noven/model_client.h"
#include "noven/store.h"
#include "platform/cancellation.h"
#include "platform/error.h"

namespace noven {

// Compression is attempted once the estimate reaches this many bytes.
inline constexpr std::size_t PayloadLimitBytes = 30 * 1024;
// The newest messages a compression leaves out and keeps verbatim.
inline constexpr std::size_t RecentRawLimit = 8;

struct CompressSplit {
  std::vector<StoredMessage> toCompress;
  std::vector<StoredMessage> recent;
};

// What the stored session calls for, before anything is condensed.
struct ContextDecision {
  std::vector<Message> contextMsgs;  // the summary (if any), then what it does not cover
  std::size_t estimatedSize = 0;     // of the system prompt, contextMsgs and the question
  bool compress = false;             // over budget, with old messages to condense
  CompressSplit split;               // filled when compress is set
};

ContextDecision DecideContext(const std::vector<StoredMessage>& all, const SessionSummary& sum,
                              std::string_view systemPrompt, std::string_view currentQuestion);

// What one compression sends the model, and what it stands for.
struct CompressInput {
  std::string material;
  std::int64_t untilID = 0;      // the newest message in the material
  std::size_t messageCount = 0;  // the messages in the material, a cut one included
};

// The input that condenses `toCompress` (oldest first, the newest 8 already
// left out). Pure.
//
// When buildCompressMaterial(toCompress) is at most `boundBytes` long, the
// input is exactly that material, covered messages included: the new
// summary replaces the old one. Past the bound, the new summary extends the
// old one instead: after the header comes the current summary as a block
// (the line "[summary]", its text, a blank line), then the messages after
// its UntilID, as many of the newest as fit whole. When not even the
// newest fits, it alone is cut to fit, at a UTF-8 character boundary. A
// summary that leaves no room for the newest message's framing is left out.
// When every message is covered by the summary, the input holds none.
// The material never passes the bound, provided the bound holds the header
// and one message's framing (MinCompressInputBytes does).
CompressInput buildCompressInput(const std::vector<StoredMessage>& toCompress,
                                 const SessionSummary& summary, std::size_t boundBytes);

struct ContextSettings {
  // The longest material a compression sends (NOVEN_COMPRESS_INPUT_BYTES).
  std::size_t compressInputBytes = DefaultCompressInputBytes;
};

// Builds the context of one ask. Holds no state of its own between calls;
// it is as thread-safe as the store, model client and event log it is given
// (those of the service are), so one builder serves concurrent asks.
class ContextBuilder {
 public:
  ContextBuilder(Store& store, ModelClient& model, const EventLog& log,
                 ContextSettings settings = {})
      : store_(store), model_(model), log_(log), settings_(settings) {}

  // The earlier messages to send before `currentQuestion`. `ctx` binds only
  // the model call of a compression, not the store reads. `progress`, when
  // given, hears OnStatus("compressing") just before a compression starts.
  platform::Result<std::vector<Message>> BuildModelContext(const platform::Context& ctx,
                                                           std::string_view sessionID,
                                                           std::string_view systemPrompt,
                                                           std::string_view currentQuestion,
                                                           AnswerSink* progress = nullptr) const;

  // Condenses `input` through the model and stores the summary, covering
  // up to input.untilID. An input without messages makes no call. Fails
  // when the store refuses the summary (the session was deleted meanwhile).
  platform::Status CompressSession(const platform::Context& ctx, std::string_view sessionID,
                                   const CompressInput& input) const;

 private:
  Store& store_;
  ModelClient& model_;
  const EventLog& log_;
  const ContextSettings settings_;
};

// The instructions the model receives as its system prompt when it condenses.
extern const std::string_view CompressorInstructions;

// Exposed for tests; pure.
std::string buildCompressMaterial(const std::vector<StoredMessage>& message);
std::vector<Message> storedToMessages(const std::vector<StoredMessage>& in);
std::size_t estimatePayload(std::string_view systemPrompt, const std::vector<Message>& contextMsgs,
                            std::string_view currentQuestion);
CompressSplit splitForCompress(const std::vector<StoredMessage>& all);

}  // namespace noven

#endif  // NOVEN_CONTEXT_H_
