// The deployment files: the systemd unit passes systemd's own check against
// the built binary, and the container file runs the same binary, port and
// paths as the unit, with a stop time-out that outlasts the drain.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace noven_test {
namespace {

const std::string kUnit = std::string(NOVEN_SOURCE_DIR) + "/deploy/noven.service";
const std::string kContainerfile = std::string(NOVEN_SOURCE_DIR) + "/deploy/Containerfile";

// Lines with their continuations ("\" at the end) joined, comments dropped.
std::vector<std::string> LogicalLines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  std::string line, joined;
  while (std::getline(in, line)) {
    if (line.starts_with("#")) continue;
    if (line.ends_with("\\")) {
      joined += line.substr(0, line.size() - 1);
      continue;
    }
    out.push_back(joined + line);
    joined.clear();
  }
  return out;
}

// Key=value settings of the unit, every value of each key in order.
std::multimap<std::string, std::string> UnitSettings(const std::string& text) {
  std::multimap<std::string, std::string> out;
  for (const std::string& line : LogicalLines(text)) {
    std::size_t eq = line.find('=');
    if (line.starts_with("[") || eq == std::string::npos) continue;
    out.emplace(line.substr(0, eq), line.substr(eq + 1));
  }
  return out;
}

std::string Only(const std::multimap<std::string, std::string>& settings, const std::string& key) {
  EXPECT_EQ(settings.count(key), 1u) << key;
  auto it = settings.find(key);
  return it == settings.end() ? "" : it->second;
}

// Instructions of the last stage of the container file: the image that runs.
std::multimap<std::string, std::string> FinalStage(const std::string& text) {
  std::multimap<std::string, std::string> out;
  for (const std::string& line : LogicalLines(text)) {
    std::size_t space = line.find(' ');
    if (space == std::string::npos) continue;
    std::string instruction = line.substr(0, space);
    if (instruction == "FROM") out.clear();
    out.emplace(instruction, line.substr(space + 1));
  }
  return out;
}

// The strings of a JSON-form instruction: ["a", "b"].
std::vector<std::string> ExecForm(const std::string& value) {
  std::vector<std::string> out;
  std::regex quoted("\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(value.begin(), value.end(), quoted);
       it != std::sregex_iterator(); ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

int RunCommand(const std::string& command, std::string& output) {
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
    output.append(buffer, n);
  int status = ::pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(DeployTest, UnitPassesSystemdVerifyAgainstTheBuiltBinary) {
  std::string unit = ReadFile(kUnit);
  const std::string installed = "/opt/noven/bin/noven";
  const std::size_t exec = unit.find("ExecStart=" + installed + " ");
  ASSERT_NE(exec, std::string::npos);
  unit.replace(exec + std::string_view("ExecStart=").size(), installed.size(), NOVEN_BINARY);
  TempDir dir;
  WriteFile(dir.Child("noven.service"), unit);

  std::string output;
  std::string which;
  ASSERT_EQ(RunCommand("command -v systemd-analyze", which), 0)
      << "systemd-analyze is missing: scripts/install-deps installs systemd";
  EXPECT_EQ(RunCommand("systemd-analyze verify " + dir.Child("noven.service"), output), 0)
      << output;
  EXPECT_EQ(output, "") << "systemd has remarks on the unit";
}

TEST(DeployTest, UnitOutlastsTheDrainAndRestartsOnFailure) {
  auto unit = UnitSettings(ReadFile(kUnit));
  int drain = 130;  // the service's default
  for (auto [it, end] = unit.equal_range("Environment"); it != end; ++it) {
    std::smatch m;
    if (std::regex_search(it->second, m, std::regex(R"(NOVEN_DRAIN_SECONDS=(\d+))"))) {
      drain = std::stoi(m[1]);
    }
  }
  EXPECT_GT(std::stoi(Only(unit, "TimeoutStopSec")), drain);
  EXPECT_EQ(Only(unit, "Restart"), "on-failure");
  EXPECT_EQ(Only(unit, "KillSignal"), "SIGTERM");
  EXPECT_FALSE(Only(unit, "EnvironmentFile").empty()) << "the key must come from a file";
  EXPECT_FALSE(Only(unit, "StateDirectory").empty());
}

TEST(DeployTest, ContainerRunsWhatTheUnitRuns) {
  auto unit = UnitSettings(ReadFile(kUnit));
  auto image = FinalStage(ReadFile(kContainerfile));

  // ExecStart=<binary> -addr <host:port>
  std::smatch exec;
  const std::string execStart = Only(unit, "ExecStart");
  ASSERT_TRUE(std::regex_match(execStart, exec, std::regex(R"((\S+) -addr \S*:(\d+))")))
      << execStart;
  const std::string binary = exec[1], port = exec[2];
  const std::string workdir = Only(unit, "WorkingDirectory");
  // The service keeps its data in data/ under its working directory; the
  // unit puts the state directory there.
  const std::string bind = Only(unit, "BindPaths");
  EXPECT_EQ(bind.substr(bind.find(':') + 1), workdir + "/data");

  std::vector<std::string> entry = ExecForm(Only(image, "ENTRYPOINT"));
  std::vector<std::string> cmd = ExecForm(Only(image, "CMD"));
  ASSERT_EQ(entry.size(), 2u);
  EXPECT_EQ(entry[0], "/usr/bin/tini") << "an init must pass SIGTERM on";
  ASSERT_EQ(cmd.size(), 3u);
  EXPECT_EQ(cmd[0], binary);
  EXPECT_EQ(cmd[1], "-addr");
  EXPECT_TRUE(cmd[2].ends_with(":" + port)) << cmd[2];
  EXPECT_EQ(Only(image, "EXPOSE"), port);
  EXPECT_EQ(Only(image, "WORKDIR"), workdir);
  EXPECT_EQ(Only(image, "VOLUME"), workdir + "/data");
  EXPECT_EQ(Only(image, "STOPSIGNAL"), Only(unit, "KillSignal"));
  EXPECT_EQ(Only(image, "ENV"), "NOVEN_DRAIN_SECONDS=130");
  bool copiesBinary = false, copiesPrompts = false;
  for (auto [it, end] = image.equal_range("COPY"); it != end; ++it) {
    copiesBinary |= it->second.ends_with(" " + binary);
    copiesPrompts |= it->second == "prompts " + workdir + "/prompts";
  }
  EXPECT_TRUE(copiesBinary) << "the image must hold the binary where it runs it";
  EXPECT_TRUE(copiesPrompts) << "the prompts must sit in the working directory";
  EXPECT_EQ(Only(unit, "Environment"), "NOVEN_DRAIN_SECONDS=130");
}

}  // namespace
}  // namespace noven_test
