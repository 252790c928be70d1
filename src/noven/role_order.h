// The order of roles in a chat request, for endpoints that insist on it.
//
// Some servers (vLLM and llama.cpp with strict chat templates, DeepSeek's
// reasoning model) refuse a conversation whose user and assistant turns do
// not alternate, as happens after a summary, which is sent as a user
// message, is followed by the next stored question.
#ifndef NOVEN_ROLE_ORDER_H_
#define NOVEN_ROLE_ORDER_H_

#include <string>
#include <vector>

#include "noven/model.h"

namespace noven {

// The joined form of `messages`: the system messages first, joined into
// one, then user and assistant messages alternating, starting and ending
// with a user message. Each run of one role becomes one message, its texts
// separated by a blank line; an assistant run before the first user
// message is dropped. Messages that already alternate come back unchanged.
std::vector<Message> JoinRoles(const std::vector<Message>& messages);

// The roles in short form, for a log line: "s,u,a,u". Past 32 messages,
// the first 16 and the last 16 with "..." between them.
std::string RoleSequence(const std::vector<Message>& messages);

}  // namespace noven

#endif  // NOVEN_ROLE_ORDER_H_
