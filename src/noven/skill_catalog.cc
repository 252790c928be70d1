#include "noven/skill_catalog.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "noven/ask_wire.h"

namespace noven {

namespace {

constexpr std::string_view kSuffix = ".md";

// The entry of a regular file (symbolic links followed), or nothing.
std::optional<SkillEntry> EntryOf(const std::string& path, std::string_view name) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return SkillEntry{std::string(name), static_cast<std::int64_t>(st.st_mtim.tv_sec)};
}

bool IsSkillName(std::string_view name) { return !name.empty() && IsSafeName(name); }

}  // namespace

platform::Result<std::vector<SkillEntry>> SkillCatalog::List() const {
  const std::string skills = dir_ + "/skills";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(skills.c_str()), ::closedir);
  if (!dir) return platform::Fail("open " + skills + ": " + std::strerror(errno));
  std::vector<SkillEntry> found;
  while (const dirent* entry = ::readdir(dir.get())) {
    std::string_view file = entry->d_name;
    if (!file.ends_with(kSuffix)) continue;
    std::string_view name = file.substr(0, file.size() - kSuffix.size());
    if (!IsSkillName(name)) continue;
    if (auto skill = EntryOf(skills + "/" + std::string(file), name)) found.push_back(*skill);
  }
  // Directory order is the file system's; clients list models in a menu.
  std::sort(found.begin(), found.end(),
            [](const SkillEntry& a, const SkillEntry& b) { return a.name < b.name; });
  return found;
}

std::optional<SkillEntry> SkillCatalog::Find(std::string_view name) const {
  if (!IsSkillName(name)) return std::nullopt;
  return EntryOf(dir_ + "/skills/" + std::string(name) + std::string(kSuffix), name);
}

}  // namespace noven
