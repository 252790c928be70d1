// The OpenAI chat-completions protocol as the front door answers in it: a
// whole "chat.completion", the "chat.completion.chunk" objects of a
// streamed answer, and the model list.
#ifndef NOVEN_OPENAI_REPLY_H_
#define NOVEN_OPENAI_REPLY_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "noven/model.h"
#include "noven/model_client.h"
#include "noven/skill_catalog.h"

namespace noven {

// What every object of one reply shares: clients join chunks by id.
struct CompletionHead {
  std::string id;            // "chatcmpl-" and 24 random hexadecimal digits
  std::int64_t created = 0;  // Unix seconds
  std::string model;         // as the client named it
};

// A head with a fresh id, made now.
CompletionHead NewCompletionHead(std::string model);

// The protocol's finish reason for the endpoint's: "length" and the
// protocol's other values pass, anything else (none given, or a
// provider's own word) is "stop", since the answer is whole.
std::string_view ProtocolFinishReason(std::string_view upstream);

// The "chat.completion" object, with "usage" when the endpoint gave it.
std::string EncodeCompletion(const CompletionHead& head, const ModelAnswer& answer);

// The chunks of a streamed answer, each one JSON object without framing:
// the role, then each piece, then the finish reason, then (when asked for)
// the usage with no choices.
std::string EncodeRoleChunk(const CompletionHead& head);
std::string EncodeContentChunk(const CompletionHead& head, std::string_view piece);
std::string EncodeFinishChunk(const CompletionHead& head, std::string_view finishReason);
std::string EncodeUsageChunk(const CompletionHead& head, const Usage& usage);

// {"object":"list","data":[...]}: FrontDoorModel first, dated
// `defaultCreated`, then "noven/<skill>" for each skill.
std::string EncodeModelList(const std::vector<SkillEntry>& skills, std::int64_t defaultCreated);

}  // namespace noven

#endif  // NOVEN_OPENAI_REPLY_H_
