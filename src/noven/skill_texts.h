// What a learner reads about a skill before choosing it: its title and a
// short summary. The prompt file goes to the model byte for byte, so these
// texts come from a meta file beside it, or failing that from the prompt's
// own first heading.
#ifndef NOVEN_SKILL_TEXTS_H_
#define NOVEN_SKILL_TEXTS_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace noven {

// The longest summary a listing gives, in bytes, the "…" of a cut summary
// included: whoever shows it can rely on the bound of the whole field.
inline constexpr std::size_t kSkillSummaryMaxBytes = 200;

// The learner-facing texts of <name>.meta.json, trimmed; a field is empty
// when the file lacks it or gives it as anything but a string, and both are
// when the file does not begin with a JSON object.
struct SkillMeta {
  std::string title;
  std::string summary;
};
SkillMeta ParseSkillMeta(std::string_view json);

// The title of a skill without a meta title: the first ATX heading of its
// prompt ("# …", outside fenced code), without its #s and a leading
// "Skill:", trimmed; else `name` with each '_' as a space.
std::string TitleFromPrompt(std::string_view name, std::string_view markdown);

// `text` trimmed, and when longer than kSkillSummaryMaxBytes cut to fit
// with "…" appended: at a UTF-8 boundary, on the last space when one lies
// in the last 40 bytes kept, so that no word is broken when that costs
// little.
std::string ShortenSummary(std::string_view text);

}  // namespace noven

#endif  // NOVEN_SKILL_TEXTS_H_
