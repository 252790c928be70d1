#include "noven/setting_names.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace noven {
namespace {

bool Known(std::string_view name) {
  for (const SettingName& known : KnownSettingNames()) {
    if (known.name == name) return true;
  }
  return false;
}

TEST(SettingNamesTest, EachNameIsListedOnceUnderTheServicesPrefixAndSaysWhatItIs) {
  std::set<std::string_view> seen;
  for (const SettingName& known : KnownSettingNames()) {
    SCOPED_TRACE(known.name);
    EXPECT_TRUE(seen.insert(known.name).second) << "listed twice";
    EXPECT_TRUE(known.name.starts_with("NOVEN_"));
    EXPECT_FALSE(known.name.starts_with(kTestNamePrefix)) << "the tests' own names go unlisted";
    EXPECT_FALSE(known.meaning.empty());
    if (known.use == NameUse::kService) {
      EXPECT_FALSE(known.fallback.empty()) << "no default";
    }
  }
}

TEST(SettingNamesTest, UnknownNamesGetTheNearestKnownOne) {
  struct Case {
    std::string name;
    std::string nearest;  // empty: not reported
  };
  const std::vector<Case> cases = {
      {"NOVEN_DATABSE_URL", "NOVEN_DATABASE_URL"},
      {"NOVEN_DATABASE_URI", "NOVEN_DATABASE_URL"},
      {"NOVEN_API_TOKN", "NOVEN_API_TOKEN"},
      {"NOVEN_TOKEN", "NOVEN_API_TOKEN"},  // as near as NOVEN_TESTS: the setting wins
      {"NOVEN_MAX_MODEL_CALL", "NOVEN_MAX_MODEL_CALLS"},
      {"NOVEN_ADR", "NOVEN_ADDR"},
      {"NOVEN_ALLOWED_ORIGIN", "NOVEN_ALLOWED_ORIGINS"},
      {"NOVEN_DATABASE_URL", ""},
      {"NOVEN_BENCH_KEEP", ""},
      {"NOVEN_TEST_DATABASE_URL", ""},
      {"NOVEN_TEST_", ""},
      {"NOVEN", ""},
      {"PATH", ""},
      {"noven_addr", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> names = {c.name};
    std::vector<UnknownName> unknown = UnknownSettingNames(names);
    if (c.nearest.empty()) {
      EXPECT_TRUE(unknown.empty()) << "reported, near " << unknown.front().nearest;
      continue;
    }
    ASSERT_EQ(unknown.size(), 1u) << "not reported";
    EXPECT_EQ(unknown.front().name, c.name);
    EXPECT_EQ(unknown.front().nearest, c.nearest);
  }
}

TEST(SettingNamesTest, EditDistanceCountsSingleCharacterEdits) {
  struct Case {
    std::string a, b;
    std::size_t want;
  };
  for (const Case& c : std::vector<Case>{{"", "", 0},
                                         {"abc", "", 3},
                                         {"", "ab", 2},
                                         {"kitten", "sitting", 3},
                                         {"DATABSE", "DATABASE", 1},
                                         {"ADDR", "ADRD", 2},
                                         {"same", "same", 0}}) {
    SCOPED_TRACE(c.a + " -> " + c.b);
    EXPECT_EQ(EditDistance(c.a, c.b), c.want);
    EXPECT_EQ(EditDistance(c.b, c.a), c.want) << "not symmetric";
  }
}

// Every NOVEN_* name that the README, the scripts, the deployment files
// and the test runners use, and every one the sources read with getenv,
// is known: otherwise the service would call it a misspelling, or a
// setting would be documented that nothing reads by that name.
TEST(SettingNamesTest, EveryNameTheRepositoryUsesIsKnown) {
  namespace fs = std::filesystem;
  const fs::path root = NOVEN_SOURCE_DIR;
  // A name shown as warned of ("name=NOVEN_...") is a misspelling on
  // purpose; one ending in '_' is a prefix.
  const std::regex anyName(R"((^|[^=])(NOVEN_[A-Z0-9_]+))");
  const std::regex readName(R"re(getenv\("(NOVEN_[A-Z0-9_]+)"\))re");
  std::set<std::string> unknown;
  auto scan = [&](const fs::path& file, const std::regex& pattern, int group) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    const std::string body = text.str();
    for (std::sregex_iterator it(body.begin(), body.end(), pattern), end; it != end; ++it) {
      const std::string name = (*it)[group].str();
      if (!name.ends_with('_') && !name.starts_with(kTestNamePrefix) && !Known(name)) {
        unknown.insert(name + " in " + fs::relative(file, root).string());
      }
    }
  };
  for (const char* file : {"README.md", "Makefile", "bench/README.md"}) {
    scan(root / file, anyName, 2);
  }
  for (const char* dir : {"deploy", "scripts", "bench", "src", "tests"}) {
    for (auto it = fs::recursive_directory_iterator(root / dir);
         it != fs::recursive_directory_iterator(); ++it) {
      const fs::directory_entry& entry = *it;
      // Inputs for the fuzzers and the model's canned replies: data, not names.
      if (entry.is_directory() &&
          (entry.path().filename() == "corpus" || entry.path().filename() == "fixtures")) {
        it.disable_recursion_pending();
        continue;
      }
      if (!entry.is_regular_file()) continue;
      const std::string ext = entry.path().extension().string();
      const std::string name = entry.path().filename().string();
      if (ext == ".cc" || ext == ".h") {
        scan(entry.path(), readName, 1);  // the rest are macros and guards
      } else if (name != "CMakeLists.txt" && ext != ".cmake") {
        scan(entry.path(), anyName, 2);  // scripts and their documentation
      }
    }
  }
  EXPECT_TRUE(unknown.empty()) << [&] {
    std::string list;
    for (const std::string& u : unknown) list += "\n  " + u;
    return "names nothing knows:" + list;
  }();
}

}  // namespace
}  // namespace noven
