#include "noven/context.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "noven/request_notes.h"

namespace noven {

namespace {

using platform::Fail;
using platform::Result;
using platform::Status;

constexpr std::string_view kSummaryPrefix = "Session_Summary\n";
constexpr std::string_view kSummaryRole = "user";
constexpr std::string_view kCompressEvent = "context_compress";

// The material opens with this header; the model is told to summarise only
// what follows and to invent nothing.
constexpr std::string_view kMaterialHeader =
    "以下是需要压缩的旧对话原文。请只根据这些内容生成摘要，不要发明事实，不要捏造虚假信息。\n\n";

Message SummaryMessage(std::string_view summary_text) {
  std::string content;
  content.reserve(kSummaryPrefix.size() + summary_text.size());
  content.append(kSummaryPrefix).append(summary_text);
  return Message{std::string(kSummaryRole), std::move(content)};
}

// The summary (when there is one) followed by the messages stored after
// `after_id`, converted as they are appended.
std::vector<Message> WithSummary(const SessionSummary& summary,
                                 const std::vector<StoredMessage>& messages,
                                 std::int64_t after_id = std::numeric_limits<std::int64_t>::min()) {
  std::vector<Message> out;
  out.reserve(messages.size() + 1);
  if (!summary.SummaryText.empty()) out.push_back(SummaryMessage(summary.SummaryText));
  for (const StoredMessage& m : messages) {
    if (m.ID > after_id) out.push_back(Message{m.Role, m.Content});
  }
  return out;
}

// Each message goes into the material as "[role]content" and a blank line.
std::size_t FramingSize(const StoredMessage& m) { return m.Role.size() + 4; }
std::size_t BlockSize(const StoredMessage& m) { return FramingSize(m) + m.Content.size(); }

void AppendBlock(std::string& material, std::string_view role, std::string_view content) {
  material.append("[").append(role).append("]").append(content).append("\n\n");
}

// A summary goes in as the line "[summary]", its text, and a blank line;
// no summary (an empty text) takes no room.
constexpr std::string_view kSummaryBlockHead = "[summary]\n";

std::size_t SummaryBlockSize(std::string_view text) {
  return text.empty() ? 0 : kSummaryBlockHead.size() + text.size() + 2;
}

void AppendSummaryBlock(std::string& material, std::string_view text) {
  if (!text.empty()) material.append(kSummaryBlockHead).append(text).append("\n\n");
}

using MessageIt = std::vector<StoredMessage>::const_iterator;

std::size_t MaterialSize(MessageIt first, MessageIt last) {
  std::size_t size = kMaterialHeader.size();
  for (; first != last; ++first) size += BlockSize(*first);
  return size;
}

// The first of `messages` (oldest first) that `summary` does not cover.
MessageIt FirstUncovered(const std::vector<StoredMessage>& messages,
                         const SessionSummary& summary) {
  if (summary.SummaryText.empty()) return messages.begin();
  return std::find_if(messages.begin(), messages.end(),
                      [&summary](const StoredMessage& m) { return m.ID > summary.UntilID; });
}

// Walking back from `last`, the oldest message from which every block up
// to `last` fits in `room` bytes; `last` when not even the newest fits.
MessageIt OldestOfNewestThatFit(MessageIt first, MessageIt last, std::size_t room) {
  std::size_t used = 0;
  while (last != first && used + BlockSize(*(last - 1)) <= room) {
    --last;
    used += BlockSize(*last);
  }
  return last;
}

// The longest prefix of `text` of at most `limit` bytes that ends between
// two UTF-8 characters: a cut never leaves half a character for the model.
std::string_view CutAtCharacter(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t end = limit;
  // A continuation byte (10xxxxxx) at the cut belongs to a character that
  // began before it.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

// What the model is told when it condenses a session's old turns. Its
// answer becomes the summary that every later ask of the session starts
// from, so it asks for the learner's own words and open questions above the
// tutor's explanations, and for nothing the transcript does not show.
const std::string_view CompressorInstructions =
    "\n"
    "\t你是会话压缩器，不是回答问题的导师。\n"
    "\n"
    "\t你的任务：\n"
    "\t把一段旧的学习对话压缩成 session_summary，供后续 LLM 在同一 session 中恢复上下文。\n"
    "\n"
    "\t压缩原则：\n"
    "\t1. 用户内容优先\n"
    "\t- 保留用户的根问题、目标、约束、纠正、否定，以及连接前后的问题。\n"
    "\t- 尽量贴近用户原意，不要改写成用户没有表达过的结论。\n"
    "\t2. 大幅压缩 Assistant 内容\n"
    "\t- 只保留关键误解、最终澄清要点，以及未完成的思考练习或下一步任务。\n"
    "\t- 删除重复讲解、寒暄、冗长示例和逐步铺垫。\n"
    "\t3. 不得臆造\n"
    "\t- 除非原文有明确证据，不要写“用户已经掌握某技术”。\n"
    "\t- 用户说会做但后续使用仍出错时，记为“仍需巩固”，不记为已掌握。\n"
    "\t4. 冲突时的优先级\n"
    "\t- 依次为：最近原文 > 本摘要 > memory(全局记忆)。\n"
    "\t- 摘要中不确定的结论写成“可能/待确认”，不要写成定论。\n"
    "\t5. 输出格式\n"
    "\t- 只输出摘要正文，不要解释压缩过程。\n"
    "\t- 不要输出 JSON。\n"
    "\t- 不要使用 Markdown 表格。\n"
    "\t- 控制在约 800-1200 个汉字。\n"
    "\n"
    "\t摘要应包含：\n"
    "\t- 本次 session 的主题或主线；\n"
    "\t- 用户的根问题和重要纠正；\n"
    "\t- 已经澄清的关键点；\n"
    "\t- 仍未解决或需要继续追问的问题；\n"
    "\t- assistant 一侧长回答的最简摘要。\n"
    "\t";

std::vector<Message> storedToMessages(const std::vector<StoredMessage>& in) {
  std::vector<Message> out;
  out.reserve(in.size());
  for (const StoredMessage& m : in) out.push_back(Message{m.Role, m.Content});
  return out;
}

std::size_t estimatePayload(std::string_view systemPrompt, const std::vector<Message>& contextMsgs,
                            std::string_view currentQuestion) {
  std::size_t size = systemPrompt.size() + currentQuestion.size();
  for (const Message& m : contextMsgs) size += m.Role.size() + m.Content.size();
  return size;
}

CompressSplit splitForCompress(const std::vector<StoredMessage>& all) {
  if (all.size() <= RecentRawLimit) return CompressSplit{{}, all};
  auto boundary = all.end() - static_cast<std::ptrdiff_t>(RecentRawLimit);
  return CompressSplit{std::vector<StoredMessage>(all.begin(), boundary),
                       std::vector<StoredMessage>(boundary, all.end())};
}

std::string buildCompressMaterial(const std::vector<StoredMessage>& message) {
  std::string material;
  material.reserve(MaterialSize(message.begin(), message.end()));
  material.append(kMaterialHeader);
  for (const StoredMessage& m : message) AppendBlock(material, m.Role, m.Content);
  return material;
}

CompressInput buildCompressInput(const std::vector<StoredMessage>& toCompress,
                                 const SessionSummary& summary, std::size_t boundBytes) {
  if (toCompress.empty()) return CompressInput{};
  if (MaterialSize(toCompress.begin(), toCompress.end()) <= boundBytes) {
    return CompressInput{buildCompressMaterial(toCompress), toCompress.back().ID,
                         toCompress.size()};
  }

  // Past the bound, the current summary stands in for what it covers, and
  // only what came after it is sent raw.
  const MessageIt first = FirstUncovered(toCompress, summary);
  if (first == toCompress.end()) return CompressInput{};
  const StoredMessage& newest = toCompress.back();
  // The newest message must at least be begun; a summary that leaves no
  // room for its framing is left out rather than the message.
  std::string_view summaryText = summary.SummaryText;
  if (kMaterialHeader.size() + SummaryBlockSize(summaryText) + FramingSize(newest) > boundBytes) {
    summaryText = {};
  }
  const std::size_t fixed = kMaterialHeader.size() + SummaryBlockSize(summaryText);
  const std::size_t room = boundBytes > fixed ? boundBytes - fixed : 0;
  const MessageIt kept = OldestOfNewestThatFit(first, toCompress.end(), room);

  CompressInput input{std::string(kMaterialHeader), newest.ID, 1};
  AppendSummaryBlock(input.material, summaryText);
  if (kept == toCompress.end()) {
    const std::size_t contentRoom = room > FramingSize(newest) ? room - FramingSize(newest) : 0;
    AppendBlock(input.material, newest.Role, CutAtCharacter(newest.Content, contentRoom));
    return input;
  }
  for (MessageIt m = kept; m != toCompress.end(); ++m) {
    AppendBlock(input.material, m->Role, m->Content);
  }
  input.messageCount = static_cast<std::size_t>(toCompress.end() - kept);
  return input;
}

ContextDecision DecideContext(const std::vector<StoredMessage>& all, const SessionSummary& sum,
                              std::string_view systemPrompt, std::string_view currentQuestion) {
  ContextDecision decision;
  // A summary stands in for every message up to its UntilID.
  const std::int64_t covered =
      sum.SummaryText.empty() ? std::numeric_limits<std::int64_t>::min() : sum.UntilID;
  decision.contextMsgs = WithSummary(sum, all, covered);
  decision.estimatedSize = estimatePayload(systemPrompt, decision.contextMsgs, currentQuestion);
  if (decision.estimatedSize < PayloadLimitBytes) return decision;

  // The split is over every stored message, covered ones included: within
  // the compression's input bound the new summary replaces the old one
  // rather than extending it (buildCompressInput). A session of 8 messages
  // or fewer stays over budget; there is nothing old to condense.
  decision.split = splitForCompress(all);
  decision.compress = !decision.split.toCompress.empty();
  return decision;
}

Status ContextBuilder::CompressSession(const platform::Context& ctx, std::string_view sessionID,
                                       const CompressInput& input) const {
  if (sessionID.empty()) return Fail("The sessionID is empty");
  if (input.messageCount == 0) return platform::Ok();

  const std::vector<Message> none;
  Result<ModelAnswer> summary =
      model_.Complete(ctx, ModelCall{CompressorInstructions, input.material, none});
  if (!summary) return std::unexpected(summary.error());
  // The client refuses an answer without text already; a model client
  // that did not must still not leave an empty summary in place.
  if (summary->text.empty()) return Fail("The summaryText is empty");

  return store_.SaveSummary(sessionID, summary->text, input.untilID);
}

Result<std::vector<Message>> ContextBuilder::BuildModelContext(const platform::Context& ctx,
                                                               std::string_view sessionID,
                                                               std::string_view systemPrompt,
                                                               std::string_view currentQuestion,
                                                               AnswerSink* progress) const {
  if (sessionID.empty()) return Fail("The sessionID is empty");

  // The summary is read first so that, most of the time, only the messages
  // it does not cover are read: a long session's history is thousands of
  // rows, and every ask would otherwise read them all to send a few. The
  // whole history is read only when a compression needs it as its input.
  Result<SessionSummary> sum = store_.LoadSummary(sessionID);
  if (!sum) return std::unexpected(sum.error());
  const bool summarised = !sum->SummaryText.empty();
  Result<std::vector<StoredMessage>> all = summarised
                                               ? store_.LoadMessagesAfter(sessionID, sum->UntilID)
                                               : store_.LoadMessagesWithID(sessionID);
  if (!all) return std::unexpected(all.error());

  ContextDecision decision = DecideContext(*all, *sum, systemPrompt, currentQuestion);
  if (summarised && decision.estimatedSize >= PayloadLimitBytes) {
    // Over budget: the split is over every stored message, covered ones
    // included. The same summary with the whole history gives the same
    // context and estimate, now with the split they call for.
    all = store_.LoadMessagesWithID(sessionID);
    if (!all) return std::unexpected(all.error());
    decision = DecideContext(*all, *sum, systemPrompt, currentQuestion);
  }
  if (!decision.compress) return std::move(decision.contextMsgs);

  const CompressInput input =
      buildCompressInput(decision.split.toCompress, *sum, settings_.compressInputBytes);
  // Past the input bound, everything old enough to condense may already be
  // in the summary: then the session stays over budget, as one of 8
  // messages or fewer does.
  if (input.messageCount == 0) return std::move(decision.contextMsgs);

  // The counts are of what the model is actually given to condense.
  const auto history_count = static_cast<std::int64_t>(all->size());
  const auto compress_count = static_cast<std::int64_t>(input.messageCount);
  const auto recent_count = static_cast<std::int64_t>(decision.split.recent.size());
  const auto estimated = static_cast<std::int64_t>(decision.estimatedSize);

  if (progress != nullptr) progress->OnStatus("compressing");
  if (!CompressSession(ctx, sessionID, input)) {
    NoteCompression(ctx, "failed");
    // A summary the store refused because the session was deleted while
    // the model condensed it is such a failure too: the deleted turns
    // must not come back as notes about them.
    // The failure is recorded but does not fail the ask: the model still
    // gets the whole uncompressed context, and a log that cannot be written
    // must not cost the learner an answer the model can still give. The
    // key's spelling is what the log's readers already search for.
    (void)log_.Append(kCompressEvent,
                      {"session", sessionID, "estimated_size", estimated, "history_count",
                       history_count, "to_comporess_count", compress_count, "recent_count",
                       recent_count, "ok", false, "err", "compress_failed"});
    return std::move(decision.contextMsgs);
  }

  // Read back rather than reuse the text just written: another ask of the
  // same session may have compressed at the same time, and the summary that
  // stands in the store (the later write) is the one every later ask starts
  // from, so this ask must start from it too.
  Result<SessionSummary> newSum = store_.LoadSummary(sessionID);
  if (!newSum) return std::move(decision.contextMsgs);

  NoteCompression(ctx, "ok");
  std::vector<Message> rebuilt = WithSummary(*newSum, decision.split.recent);
  // Unlike the failure above, a success that cannot be recorded fails the
  // ask: the summary now stands in for the old turns, and an operator must
  // be able to see when and why the learner's history was condensed.
  Status logged =
      log_.Append(kCompressEvent, {"session", sessionID, "estimated_size", estimated,
                                   "history_count", history_count, "to_compress_count",
                                   compress_count, "recent_count", recent_count, "ok", true});
  if (!logged) return std::unexpected(logged.error());
  return rebuilt;
}

}  // namespace noven
