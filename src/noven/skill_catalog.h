// The skills an ask may name, as the prompt files under <prompts>/skills/
// show them: every regular file "<name>.md" whose name passes the ask's
// skill name rules. The directory is read on every call, so a skill added
// or removed applies to the next request, as prompt edits do.
//
// Thread-safe: it holds nothing but its settings.
#ifndef NOVEN_SKILL_CATALOG_H_
#define NOVEN_SKILL_CATALOG_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.h"

namespace noven {

struct SkillEntry {
  std::string name;
  std::int64_t modifiedUnix = 0;  // the file's last change, in Unix seconds

  bool operator==(const SkillEntry&) const = default;
};

class SkillCatalog {
 public:
  explicit SkillCatalog(std::string promptsDir) : dir_(std::move(promptsDir)) {}

  // Every skill, by name; fails when the directory cannot be read.
  platform::Result<std::vector<SkillEntry>> List() const;

  // The skill `name` when it exists, else nothing. A name that breaks the
  // rules never reaches the file system.
  std::optional<SkillEntry> Find(std::string_view name) const;

 private:
  std::string dir_;
};

}  // namespace noven

#endif  // NOVEN_SKILL_CATALOG_H_
