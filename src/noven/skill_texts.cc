#include "noven/skill_texts.h"

#include <optional>

#include "platform/json_reader.h"

namespace noven {

namespace {

namespace json = platform::json;

constexpr std::string_view kBlanks = " \t\r\n";
constexpr std::string_view kEllipsis = "…";
// How far back from the cut a space may be for the cut to move onto it.
constexpr std::size_t kWordSearchBytes = 40;

std::string_view Trim(std::string_view s) {
  const std::size_t first = s.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

// A text field that takes a value of another kind as absent instead of
// failing the whole file: one wrong field must not cost the other.
class TextOrNothingSink final : public json::Sink {
 public:
  explicit TextOrNothingSink(std::string* target) : target_(target) {}
  platform::Status OnString(std::string value) override {
    *target_ = std::move(value);
    return platform::Ok();
  }
  platform::Status OnNumber(double) override { return platform::Ok(); }
  platform::Status OnBool(bool) override { return platform::Ok(); }
  platform::Status OnObjectBegin() override { return platform::Ok(); }
  json::Sink* OnKey(std::string_view) override { return nullptr; }
  platform::Status OnObjectEnd() override { return platform::Ok(); }
  platform::Status OnArrayBegin() override { return platform::Ok(); }
  json::Sink* OnElement() override { return nullptr; }
  platform::Status OnArrayEnd() override { return platform::Ok(); }

 protected:
  std::string_view what() const override { return "text"; }

 private:
  std::string* target_;
};

// The text of an ATX heading line (up to three spaces, one to six #s, then
// a blank or the end), without an optional closing run of #s.
std::optional<std::string_view> AtxHeadingText(std::string_view line) {
  const std::size_t indent = line.find_first_not_of(' ');
  if (indent == std::string_view::npos || indent > 3) return std::nullopt;
  line.remove_prefix(indent);
  const std::size_t hashes = line.find_first_not_of('#');
  const std::size_t level = hashes == std::string_view::npos ? line.size() : hashes;
  if (level < 1 || level > 6) return std::nullopt;
  if (level < line.size() && line[level] != ' ' && line[level] != '\t') return std::nullopt;
  std::string_view text = Trim(line.substr(level));
  const std::size_t closing = text.find_last_not_of('#');
  if (closing == std::string_view::npos) return std::string_view();
  if (closing + 1 < text.size() && (text[closing] == ' ' || text[closing] == '\t')) {
    text = Trim(text.substr(0, closing + 1));
  }
  return text;
}

// Whether `line` opens or closes a fenced code block (``` or ~~~).
bool IsFence(std::string_view line) {
  const std::size_t indent = line.find_first_not_of(' ');
  if (indent == std::string_view::npos || indent > 3) return false;
  line.remove_prefix(indent);
  return line.starts_with("```") || line.starts_with("~~~");
}

std::optional<std::string_view> FirstHeading(std::string_view markdown) {
  bool in_fence = false;
  while (!markdown.empty()) {
    const std::size_t end = markdown.find('\n');
    std::string_view line = markdown.substr(0, end);
    markdown = end == std::string_view::npos ? std::string_view() : markdown.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (IsFence(line)) {
      in_fence = !in_fence;
      continue;
    }
    if (in_fence) continue;
    if (std::optional<std::string_view> text = AtxHeadingText(line)) return text;
  }
  return std::nullopt;
}

bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

SkillMeta ParseSkillMeta(std::string_view text) {
  SkillMeta meta;
  TextOrNothingSink title(&meta.title), summary(&meta.summary);
  json::ObjectSink root({{"title", &title}, {"summary", &summary}});
  if (!json::DecodeFirstValue(text, root)) return {};
  meta.title = std::string(Trim(meta.title));
  meta.summary = std::string(Trim(meta.summary));
  return meta;
}

std::string TitleFromPrompt(std::string_view name, std::string_view markdown) {
  if (std::optional<std::string_view> heading = FirstHeading(markdown)) {
    std::string_view title = *heading;
    if (title.starts_with("Skill:")) title = Trim(title.substr(6));
    if (!title.empty()) return std::string(title);
  }
  std::string title(name);
  for (char& c : title) {
    if (c == '_') c = ' ';
  }
  return title;
}

std::string ShortenSummary(std::string_view text) {
  text = Trim(text);
  if (text.size() <= kSkillSummaryMaxBytes) return std::string(text);
  // text[cut] is the first byte left out; it must begin a character.
  std::size_t cut = kSkillSummaryMaxBytes - kEllipsis.size();
  while (cut > 0 && IsContinuationByte(text[cut])) --cut;
  const std::size_t space = text.rfind(' ', cut);
  if (space != std::string_view::npos && space + kWordSearchBytes >= cut) cut = space;
  std::string shortened(Trim(text.substr(0, cut)));
  shortened.append(kEllipsis);
  return shortened;
}

}  // namespace noven
