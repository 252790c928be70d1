#include "platform/path.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

using platform::path::Abs;
using platform::path::Clean;
using platform::path::Join;

TEST(PathCleanTest, ReducesToShortestEquivalent) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      // Already clean.
      {"", "."},
      {"abc", "abc"},
      {"abc/def", "abc/def"},
      {".", "."},
      {"..", ".."},
      {"../..", "../.."},
      {"../../abc", "../../abc"},
      {"/abc", "/abc"},
      {"/", "/"},
      // Trailing and repeated slashes.
      {"abc/", "abc"},
      {"/abc/", "/abc"},
      {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"},
      {"///abc", "/abc"},
      {"//abc//", "/abc"},
      // Dot elements.
      {"abc/./def", "abc/def"},
      {"/./abc/def", "/abc/def"},
      {"abc/.", "abc"},
      // Dot-dot elements, including ones that climb past the start.
      {"abc/def/ghi/../jkl", "abc/def/jkl"},
      {"abc/def/../ghi/../jkl", "abc/jkl"},
      {"abc/def/..", "abc"},
      {"abc/def/../..", "."},
      {"/abc/def/../..", "/"},
      {"abc/def/../../..", ".."},
      {"/abc/def/../../..", "/"},
      {"/..", "/"},
      {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/./../def", "def"},
      {"abc//./../def", "def"},
      {"abc/../../././../def", "../../def"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("Clean(\"" + c.in + "\")");
    EXPECT_EQ(Clean(c.in), c.want);
    // Cleaning is idempotent.
    EXPECT_EQ(Clean(c.want), c.want);
  }
}

TEST(PathJoinTest, JoinsNonEmptyElementsAndCleans) {
  struct Case {
    std::vector<std::string> elements;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"a", "b", "c"}, "a/b/c"}, {{"a", "b/c"}, "a/b/c"}, {{"a/b", "c"}, "a/b/c"},
      {{"a/", "b"}, "a/b"},       {{"a/", ""}, "a"},       {{"", "b"}, "b"},
      {{"a", ""}, "a"},           {{"", ""}, ""},          {{""}, ""},
      {{"/", "a"}, "/a"},         {{"", "/a"}, "/a"},      {{"data", "noven.db"}, "data/noven.db"},
      {{"a", "../b"}, "b"},
  };
  for (const Case& c : cases) {
    std::string joined;
    if (c.elements.size() == 1) joined = Join({c.elements[0]});
    if (c.elements.size() == 2) joined = Join({c.elements[0], c.elements[1]});
    if (c.elements.size() == 3) joined = Join({c.elements[0], c.elements[1], c.elements[2]});
    SCOPED_TRACE("Join of " + std::to_string(c.elements.size()) + " elements ending \"" +
                 c.elements.back() + "\"");
    EXPECT_EQ(joined, c.want);
  }
}

TEST(PathAbsTest, ResolvesAgainstWorkingDirectory) {
  noven_test::TempDir dir;
  noven_test::ScopedCwd cwd(dir.path());
  // The temporary directory may itself sit under a link; compare with what
  // the process sees as its working directory.
  auto here = Abs(".");
  ASSERT_TRUE(here.has_value()) << here.error().message();
  EXPECT_EQ(*Abs("data/../prompts/"), *here + "/prompts");
  EXPECT_EQ(*Abs(""), *here);
  EXPECT_EQ(*Abs("/x//y/./z/.."), "/x/y");
}

}  // namespace
