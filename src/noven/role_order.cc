/*
 * Reshapes a chat's messages so that roles alternate, and abbreviates their roles for logging.
 * JoinRoles builds a new list in two passes, system messages first and the rest after, with
 * AppendToRun merging neighbours of one role. The input is left untouched.
 */
#include "noven/role_order.h"

#include <cstddef>

namespace noven {

namespace {

constexpr std::string_view kRunSeparator = "\n\n";
constexpr std::size_t kShownAtEachEnd = 16;

void AppendToRun(std::vector<Message>& out, const Message& message) {
  if (!out.empty() && out.back().Role == message.Role) {
    out.back().Content.append(kRunSeparator).append(message.Content);
    return;
  }
  out.push_back(message);
}

char ShortRole(const std::string& role) {
  if (role == "system") return 's';
  if (role == "user") return 'u';
  if (role == "assistant") return 'a';
  return '?';
}

}  // namespace

std::vector<Message> JoinRoles(const std::vector<Message>& messages) {
  std::vector<Message> joined;
  joined.reserve(messages.size());
  for (const Message& message : messages) {
    if (message.Role == "system") AppendToRun(joined, message);
  }
  // Taken before the second pass, while only a system message can be in the list.
  const bool has_system = !joined.empty();
  for (const Message& message : messages) {
    if (message.Role == "system") continue;
    // True until the first user message is kept: with a system message, size 1 means nothing has
    // followed it. Without any user message, only the system message, if any, remains.
    const bool before_first_user = joined.size() == (has_system ? 1u : 0u);
    if (before_first_user && message.Role != "user") continue;
    AppendToRun(joined, message);
  }
  // The conversation ends with the question; a trailing assistant run
  // could only come from a caller that sent none.
  while (!joined.empty() && joined.back().Role == "assistant") joined.pop_back();
  return joined;
}

std::string RoleSequence(const std::vector<Message>& messages) {
  std::string out;
  const auto append = [&out](const Message& message) {
    if (!out.empty()) out += ',';
    out += ShortRole(message.Role);
  };
  // At 33 messages, indexes 0 to 15 and 17 to 32 are shown; the check also keeps the subtraction
  // below from wrapping.
  if (messages.size() <= 2 * kShownAtEachEnd) {
    for (const Message& message : messages) append(message);
    return out;
  }
  for (std::size_t i = 0; i < kShownAtEachEnd; ++i) append(messages[i]);
  out += ",...";
  for (std::size_t i = messages.size() - kShownAtEachEnd; i < messages.size(); ++i) {
    append(messages[i]);
  }
  return out;
}

}  // namespace noven
