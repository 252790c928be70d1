#include "noven/prompt.h"

#include <string>

#include "noven/prompt_file.h"
#include "platform/path.h"

namespace noven {

namespace {

using platform::Fail;
using platform::Result;

}  // namespace

Result<std::string> PromptFiles::SystemPrompt(std::string_view skill) const {
  return BuildSystemPrompt(dir_, skill);
}

Result<std::string> SkillFilePath(std::string_view promptsDir, std::string_view skillname) {
  const std::string dir(promptsDir);
  Result<std::string> base = platform::path::Abs(platform::path::Join({dir, "skills"}));
  if (!base) return Fail("The basepath isn't right.detail: " + base.error().message());

  std::string skill_file = std::string(skillname) + ".md";
  Result<std::string> target =
      platform::path::Abs(platform::path::Join({dir, "skills", skill_file}));
  if (!target) return Fail("The targetpath isn't find,detail: " + target.error().message());

  // The skill name comes from the request: a name that climbs out of the
  // skills directory must not choose which file is read. The separator is
  // part of the prefix so that a sibling such as "skills2" does not pass.
  const std::string prefix = *base + "/";
  if (!target->starts_with(prefix)) return Fail("dangerous path detected: " + *target);
  return platform::path::Clean(*target);
}

Result<std::string> BuildSystemPrompt(std::string_view promptsDir, std::string_view skillname) {
  Result<std::string> skill_path = SkillFilePath(promptsDir, skillname);
  if (!skill_path) return std::unexpected(skill_path.error());
  const std::string dir(promptsDir);
  const std::string system_path = platform::path::Join({dir, "system.md"});
  const std::string memory_path = platform::path::Join({dir, "memory.md"});

  Result<std::string> system = ReadPromptFile(system_path);
  if (!system) return std::unexpected(system.error());
  Result<std::string> skill = ReadPromptFile(*skill_path);
  if (!skill) return std::unexpected(skill.error());
  Result<std::string> memory = ReadPromptFile(memory_path);
  if (!memory) return std::unexpected(memory.error());

  std::string prompt;
  prompt.reserve(system->size() + skill->size() + memory->size() + 2);
  prompt.append(*system).append("\n").append(*skill).append("\n").append(*memory);
  return prompt;
}

}  // namespace noven
