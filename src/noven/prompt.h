// The system prompt of one ask: prompts/system.md, the skill's prompt and
// prompts/memory.md, read afresh on every call.
#ifndef NOVEN_PROMPT_H_
#define NOVEN_PROMPT_H_

#include <string>
#include <string_view>

#include "platform/error.h"

namespace noven {

// Joins the three prompt files with single line feeds. The skill's file
// must lie inside prompts/skills/ (checked lexically, before any read).
platform::Result<std::string> BuildSystemPrompt(std::string_view skillname);

}  // namespace noven

#endif  // NOVEN_PROMPT_H_
