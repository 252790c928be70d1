#include "noven/skill_catalog.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>

#include "noven/ask_wire.h"
#include "noven/prompt.h"
#include "noven/prompt_file.h"
#include "noven/skill_texts.h"
#include "platform/path.h"

namespace noven {

namespace {

using platform::Fail;
using platform::Result;

constexpr std::string_view kPromptSuffix = ".md";

// The names of the folder's entries, in no order.
Result<std::vector<std::string>> EntryNames(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) {
    const int err = errno;
    return Fail("opendir " + folder + ": " + std::strerror(err));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    names.emplace_back(entry->d_name);
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) return Fail("readdir " + folder + ": " + std::strerror(err));
  return names;
}

// The skill a file of the folder would be, if any ask could name it. An
// empty name is the ask's default, never ".md" itself.
std::optional<std::string> SkillName(std::string_view file) {
  if (!file.ends_with(kPromptSuffix)) return std::nullopt;
  file.remove_suffix(kPromptSuffix.size());
  if (file.empty() || !IsSafeName(file)) return std::nullopt;
  return std::string(file);
}

// The entry of `name`, or nothing when the ask would not read its prompt.
std::optional<SkillEntry> ReadEntry(const std::string& promptsDir, const std::string& name) {
  Result<std::string> path = SkillFilePath(promptsDir, name);
  if (!path) return std::nullopt;
  Result<std::string> prompt = ReadPromptFile(*path);
  if (!prompt) return std::nullopt;

  // A meta file that cannot be read is as good as none: the prompt still
  // serves, and the learner is shown what the prompt itself gives.
  Result<std::string> meta_text =
      ReadPromptFile(platform::path::Join({promptsDir, "skills", name + ".meta.json"}));
  const SkillMeta meta = meta_text ? ParseSkillMeta(*meta_text) : SkillMeta{};
  std::string title = meta.title.empty() ? TitleFromPrompt(name, *prompt) : meta.title;
  struct stat st {};
  const std::int64_t modified = ::stat(path->c_str(), &st) == 0 ? st.st_mtim.tv_sec : 0;
  return SkillEntry{name, std::move(title), ShortenSummary(meta.summary), modified};
}

}  // namespace

Result<std::vector<SkillEntry>> SkillCatalog::List() const {
  Result<std::vector<std::string>> files = EntryNames(platform::path::Join({dir_, "skills"}));
  if (!files) return std::unexpected(files.error());
  std::vector<SkillEntry> skills;
  for (const std::string& file : *files) {
    std::optional<std::string> name = SkillName(file);
    if (!name) continue;
    if (std::optional<SkillEntry> entry = ReadEntry(dir_, *name)) {
      skills.push_back(std::move(*entry));
    }
  }
  std::sort(skills.begin(), skills.end(),
            [](const SkillEntry& a, const SkillEntry& b) { return a.name < b.name; });
  return skills;
}

std::optional<SkillEntry> SkillCatalog::Find(std::string_view name) const {
  std::optional<std::string> checked = SkillName(std::string(name) + std::string(kPromptSuffix));
  if (!checked) return std::nullopt;
  return ReadEntry(dir_, *checked);
}

}  // namespace noven
