/*
 * Checks that BuildSystemPrompt joins prompts/system.md, one skill file and prompts/memory.md,
 * read in that order, into one text. The paths are relative, so each test runs inside a temporary
 * directory made the current one and writes its own prompt files there. The tests cover the exact
 * bytes of the result, skill names that lead out of prompts/skills/, the error when a file is
 * missing, and files that are not regular, such as FIFOs, which could block a reader.
 */
#include "noven/prompt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace noven {
namespace {

using noven_test::ScopedCwd;
using noven_test::TempDir;
using noven_test::WriteFile;

class BuildSystemPromptTest : public ::testing::Test {
 protected:
  BuildSystemPromptTest() : cwd_(dir_.path()) {}

  // Writes the three files that a prompt for the skill "code_learn" needs. Calling it again
  // replaces their content, so the cases of one test can share a directory.
  void WritePrompts(const std::string& system, const std::string& skill,
                    const std::string& memory) {
    WriteFile("prompts/system.md", system);
    WriteFile("prompts/skills/code_learn.md", skill);
    WriteFile("prompts/memory.md", memory);
  }

  // Starts from current_path() and not from dir_.path(), because the system reports the current
  // directory with links resolved, and the two can differ when the temporary directory lies behind
  // a link.
  std::string Abs(const std::string& relative) {
    return std::filesystem::current_path().string() + "/" + relative;
  }

  // Must stay above cwd_: members are built in this order and destroyed in reverse, so the
  // directory exists before it is entered and is left before dir_ goes away.
  TempDir dir_;
  ScopedCwd cwd_;
};

TEST_F(BuildSystemPromptTest, JoinsTheThreeFilesWithSingleLineFeeds) {
  struct Case {
    std::string name, system, skill, memory, want;
  };
  // One line feed goes between parts and nothing is trimmed. Three empty files give just the two
  // separators, and "S\n" keeps its own line feed, so a blank line follows. The last case has a
  // byte that is not valid UTF-8 and a CRLF, and both must pass through unchanged.
  const std::vector<Case> cases = {
      {"plain", "S", "K", "M", "S\nK\nM"},
      {"three empty files", "", "", "", "\n\n"},
      {"system ends with a line feed", "S\n", "K", "M", "S\n\nK\nM"},
      {"bytes kept as they are", "  *md*  ", "\t\xff", "记忆\r\n", "  *md*  \n\t\xff\n记忆\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WritePrompts(c.system, c.skill, c.memory);
    platform::Result<std::string> got = BuildSystemPrompt("code_learn");
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// The second call must read the files again; a prompt kept from the first call would still begin
// with S1.
TEST_F(BuildSystemPromptTest, EditsShowInTheNextPrompt) {
  WritePrompts("S1", "K", "M");
  ASSERT_EQ(BuildSystemPrompt("code_learn").value_or(""), "S1\nK\nM");
  WriteFile("prompts/system.md", "S2");
  EXPECT_EQ(BuildSystemPrompt("code_learn").value_or(""), "S2\nK\nM");
}

TEST_F(BuildSystemPromptTest, RefusesSkillPathsOutsideTheSkillsDirectory) {
  WritePrompts("S", "K", "M");
  // The name skills2 begins with "skills", so a check that compares path prefixes without the
  // closing slash would let it through. The file exists, so the refusal can't come from a failed
  // read.
  WriteFile("prompts/skills2/x.md", "sibling");
  struct Case {
    std::string skill;
    std::string resolved;
  };
  // Names are resolved from prompts/skills/ with .md added: "../system" becomes prompts/system.md.
  // The third target is never created, yet the same error is expected, so the path must be judged
  // before anything is opened.
  const std::vector<Case> cases = {
      {"../system", "prompts/system.md"},
      {"../skills2/x", "prompts/skills2/x.md"},
      {"../../etc/passwd", "etc/passwd.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.skill);
    platform::Result<std::string> got = BuildSystemPrompt(c.skill);
    ASSERT_FALSE(got.has_value()) << "read a file outside prompts/skills/";
    const std::string resolved = Abs(c.resolved);
    EXPECT_EQ(got.error().message(), "dangerous path detected: " + resolved);
  }
}

TEST_F(BuildSystemPromptTest, InnerSeparatorsThatStayInsideAreRead) {
  WritePrompts("S", "K", "M");
  WriteFile("prompts/skills/a/b.md", "nested");
  EXPECT_EQ(BuildSystemPrompt("a/b").value_or("<error>"), "S\nnested\nM");
  // Resolves to prompts/skills/code_learn.md. A name that contains ".." is fine as long as the
  // resolved path stays inside.
  EXPECT_EQ(BuildSystemPrompt("a/../code_learn").value_or("<error>"), "S\nK\nM");
}

TEST_F(BuildSystemPromptTest, TheFirstFailingReadEndsIt) {
  struct Case {
    std::string name;
    std::vector<std::string> present;
    std::string skill;
    std::string want_error_mentions;
  };
  // Each case leaves out the one file that the error has to name; the third has every usual file
  // but asks for a skill that isn't there.
  const std::vector<Case> cases = {
      {"no system file", {"skills/code_learn.md", "memory.md"}, "code_learn", "prompts/system.md"},
      {"no skill file", {"system.md", "memory.md"}, "code_learn", "code_learn.md"},
      {"unknown skill", {"system.md", "skills/code_learn.md", "memory.md"}, "nope", "nope.md"},
      {"no memory file", {"system.md", "skills/code_learn.md"}, "code_learn", "prompts/memory.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before it wrote, which could otherwise supply the file meant to be
    // missing.
    std::filesystem::remove_all("prompts");
    for (const std::string& f : c.present) WriteFile("prompts/" + f, "x");
    platform::Result<std::string> got = BuildSystemPrompt(c.skill);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().message().find(c.want_error_mentions), std::string::npos)
        << got.error().message();
  }
}

TEST_F(BuildSystemPromptTest, LaterFilesAreNotReadAfterAFailure) {
  // An unreadable memory file would fail too; the missing system file must
  // be the one reported, proving the order.
  WriteFile("prompts/skills/code_learn.md", "K");
  std::filesystem::create_directories("prompts/memory.md");  // a directory cannot be read
  platform::Result<std::string> got = BuildSystemPrompt("code_learn");
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().message().find("system.md"), std::string::npos) << got.error().message();
}

TEST_F(BuildSystemPromptTest, SkillNameTooLongForTheFileSystemFails) {
  WritePrompts("S", "K", "M");
  // With 1000 characters the name is far beyond the 255 bytes that common file systems allow, so
  // the failure has to come back as an error result.
  EXPECT_FALSE(BuildSystemPrompt(std::string(1000, 'k')).has_value());
}

// What a prompt file may be once links are followed: a regular file is
// read, anything else fails at once.
TEST_F(BuildSystemPromptTest, ReadsOnlyRegularFilesThroughLinks) {
  struct Case {
    std::string name;
    std::string file;  // under prompts/
    std::function<void(const std::string& path)> make;
    std::string want_prompt;  // "" when the file is refused
  };
  const auto fifo = [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); };
  // A relative link target is resolved from the directory that holds the link. From
  // prompts/skills/, "../../outside.md" is therefore outside.md in the temporary directory itself.
  const auto link_to = [](std::string target) {
    return [target](const std::string& path) { std::filesystem::create_symlink(target, path); };
  };
  const std::vector<Case> cases = {
      {"skill linked to a regular file outside", "skills/code_learn.md",
       link_to("../../outside.md"), "S\nfar\nM"},
      {"skill as a FIFO", "skills/code_learn.md", fifo, ""},
      {"system.md as a FIFO", "system.md", fifo, ""},
      {"memory.md as a FIFO", "memory.md", fifo, ""},
      {"skill linked to a FIFO", "skills/code_learn.md", link_to("../../pipe"), ""},
      {"skill as a directory", "skills/code_learn.md",
       [](const std::string& path) { std::filesystem::create_directory(path); }, ""},
      {"skill as a dangling link", "skills/code_learn.md", link_to("../../gone.md"), ""},
  };
  // This file and the pipe lie outside prompts/, so they survive the clean-up after each case and
  // serve as link targets for all of them.
  WriteFile("outside.md", "far");
  ASSERT_EQ(::mkfifo("pipe", 0644), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WritePrompts("S", "K", "M");
    const std::string path = "prompts/" + c.file;
    // mkfifo, create_symlink and create_directory need a free name, so the regular file just
    // written has to go first.
    std::filesystem::remove(path);
    c.make(path);

    // Opening a FIFO for reading blocks until a writer appears. The call runs on another thread so
    // that such a wait shows up as a failure and doesn't hang the test.
    auto built = std::async(std::launch::async, [] { return BuildSystemPrompt("code_learn"); });
    if (built.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
      ADD_FAILURE() << "the prompt waited on " << c.file << " instead of failing at once";
      // Releases a reader stuck in open: a writer comes and goes.
      do {
        // With O_NONBLOCK, opening a FIFO for writing fails at once when nobody is reading. When a
        // reader is waiting, the open lets it go on and the close gives it end of file. Without
        // this, get() below would wait forever.
        for (const char* pipe : {path.c_str(), "pipe"}) {
          int fd = ::open(pipe, O_WRONLY | O_NONBLOCK);
          if (fd >= 0) ::close(fd);
        }
      } while (built.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready);
    }
    platform::Result<std::string> got = built.get();
    if (!c.want_prompt.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.want_prompt);
    } else {
      ASSERT_FALSE(got.has_value()) << "read " << c.file << " as a prompt";
      // Keeps only the last part of the path: "skills/code_learn.md" gives "code_learn.md". For
      // "system.md" rfind returns npos, and npos + 1 wraps to 0, so the whole name is used.
      EXPECT_NE(got.error().message().find(c.file.substr(c.file.rfind('/') + 1)), std::string::npos)
          << got.error().message();
    }
    // Removes links themselves and not what they point to, so outside.md and pipe are still there
    // for the next case.
    std::filesystem::remove_all("prompts");
  }
}

}  // namespace
}  // namespace noven
