// The skills an ask can be given, as learners choose among them.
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

// One skill as a learner sees it (skill_texts.h says where the texts come
// from).
struct SkillEntry {
  std::string name;  // what an ask's "skill" names
  std::string title;
  std::string summary;
  std::int64_t modifiedUnix = 0;  // the prompt file's last change, in Unix seconds
};

// Lists <promptsDir>/skills/ afresh on every call, so that a file added or
// removed shows in the next listing. A skill is listed exactly when an ask
// naming it would read its prompt file: a name the ask accepts, and a
// <name>.md that is a regular file once links are followed, wherever they
// point. Stateless, so safe to use from any thread.
class SkillCatalog {
 public:
  explicit SkillCatalog(std::string promptsDir) : dir_(std::move(promptsDir)) {}

  // The skills sorted by name, or why the folder could not be read.
  platform::Result<std::vector<SkillEntry>> List() const;

  // The skill `name` when an ask naming it would read its prompt, else
  // nothing. A name that breaks the rules never reaches the file system.
  std::optional<SkillEntry> Find(std::string_view name) const;

 private:
  std::string dir_;
};

}  // namespace noven

#endif  // NOVEN_SKILL_CATALOG_H_
