// The system prompt of one ask: system.md, the skill's prompt and memory.md
// from the prompts directory, read afresh on every call so that an edit
// applies to the next ask.
#ifndef NOVEN_PROMPT_H_
#define NOVEN_PROMPT_H_

#include <string>
#include <string_view>
#include <utility>

#include "platform/error.h"

namespace noven {

// Where the ask's system prompt comes from; tests give a fixed text.
class PromptSource {
 public:
  virtual ~PromptSource() = default;
  // The whole system prompt for `skill`, or why it cannot be had.
  virtual platform::Result<std::string> SystemPrompt(std::string_view skill) const = 0;
};

// The prompt files under one directory: <dir>/system.md,
// <dir>/skills/<skill>.md and <dir>/memory.md.
class PromptFiles final : public PromptSource {
 public:
  explicit PromptFiles(std::string dir) : dir_(std::move(dir)) {}
  platform::Result<std::string> SystemPrompt(std::string_view skill) const override;

 private:
  std::string dir_;
};

// The cleaned absolute path of <promptsDir>/skills/<skillname>.md, or why
// no file may be read for that name: one that lies outside
// <promptsDir>/skills/ (checked lexically, links not followed).
platform::Result<std::string> SkillFilePath(std::string_view promptsDir,
                                            std::string_view skillname);

// Joins the three prompt files of `promptsDir` with single line feeds. The
// skill's file must lie inside <promptsDir>/skills/ (checked lexically,
// before any read). Each file must be a regular file once links are
// followed; anything else fails at once, without waiting on it.
platform::Result<std::string> BuildSystemPrompt(std::string_view promptsDir,
                                                std::string_view skillname);

// The same for the directory "prompts" of the working directory.
inline platform::Result<std::string> BuildSystemPrompt(std::string_view skillname) {
  return BuildSystemPrompt("prompts", skillname);
}

}  // namespace noven

#endif  // NOVEN_PROMPT_H_
