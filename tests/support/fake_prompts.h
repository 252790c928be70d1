// A PromptSource with a fixed text per skill, or a fixed failure.
#ifndef TESTS_SUPPORT_FAKE_PROMPTS_H_
#define TESTS_SUPPORT_FAKE_PROMPTS_H_

#include <optional>
#include <string>

#include "noven/prompt.h"

namespace noven_test {

class FakePrompts final : public noven::PromptSource {
 public:
  // Fails every call with this text while it is set.
  std::optional<std::string> fail;

  // "system prompt for <skill>", so a test can see which skill was asked for.
  platform::Result<std::string> SystemPrompt(std::string_view skill) const override {
    if (fail) return platform::Fail(*fail);
    return "system prompt for " + std::string(skill);
  }
};

}  // namespace noven_test

#endif  // TESTS_SUPPORT_FAKE_PROMPTS_H_
