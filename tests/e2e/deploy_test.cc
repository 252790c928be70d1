// The deployment files: the systemd unit passes systemd's own check against
// the built binary and keeps its sandbox's score, and the container file
// runs the same binary, port and paths as the unit, with a stop time-out
// that outlasts the drain, a health check and a fixed user.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/command.h"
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

// The unit with ExecStart pointed at the built binary, written into `dir`.
std::string UnitAgainstTheBuiltBinary(const TempDir& dir) {
  std::string unit = ReadFile(kUnit);
  const std::string installed = "/opt/noven/bin/noven";
  const std::size_t exec = unit.find("ExecStart=" + installed + " ");
  EXPECT_NE(exec, std::string::npos) << "ExecStart must run " << installed;
  if (exec != std::string::npos) {
    unit.replace(exec + std::string_view("ExecStart=").size(), installed.size(), NOVEN_BINARY);
  }
  WriteFile(dir.Child("noven.service"), unit);
  return dir.Child("noven.service");
}

void RequireSystemdAnalyze() {
  std::string which;
  ASSERT_EQ(RunCommand("command -v systemd-analyze", which), 0)
      << "systemd-analyze is missing: scripts/install-deps installs systemd";
}

TEST(DeployTest, UnitPassesSystemdVerifyAgainstTheBuiltBinary) {
  ASSERT_NO_FATAL_FAILURE(RequireSystemdAnalyze());
  TempDir dir;
  const std::string unit = UnitAgainstTheBuiltBinary(dir);
  std::string output;
  EXPECT_EQ(RunCommand("systemd-analyze verify " + unit, output), 0) << output;
  EXPECT_EQ(output, "") << "systemd has remarks on the unit";
}

// systemd's own score of the sandbox, from 0 (locked down) to 10: the unit
// as shipped must stay at or below 1.1, so that a loosened setting shows.
TEST(DeployTest, UnitExposureStaysAtMostOnePointOne) {
  ASSERT_NO_FATAL_FAILURE(RequireSystemdAnalyze());
  TempDir dir;
  const std::string unit = UnitAgainstTheBuiltBinary(dir);
  std::string output;
  ASSERT_EQ(RunCommand("systemd-analyze security --offline=true --no-pager " + unit, output), 0)
      << output;
  std::smatch level;
  ASSERT_TRUE(std::regex_search(output, level,
                                std::regex(R"(Overall exposure level for noven\.service: (\d+\.\d+))")))
      << "no overall exposure in:\n"
      << output;
  EXPECT_LE(std::stod(level[1]), 1.1) << "the unit's sandbox got looser:\n" << output;
}

TEST(DeployTest, UnitListensOnLoopbackAndTellsSystemdWhenReady) {
  auto unit = UnitSettings(ReadFile(kUnit));
  EXPECT_EQ(Only(unit, "Type"), "notify") << "systemd must wait for READY=1";
  EXPECT_TRUE(std::regex_match(Only(unit, "ExecStart"), std::regex(R"(\S+ -addr 127\.0\.0\.1:\d+)")))
      << "only the proxy on this host may reach the port: " << Only(unit, "ExecStart");
  const std::string families = Only(unit, "RestrictAddressFamilies");
  for (const char* family : {"AF_INET", "AF_INET6", "AF_UNIX"}) {
    EXPECT_NE(families.find(family), std::string::npos)
        << family << " is needed (the model API, PostgreSQL's socket, the notification socket)";
  }
  EXPECT_EQ(Only(unit, "UMask"), "0077");
  EXPECT_EQ(Only(unit, "StateDirectoryMode"), "0700") << "the state directory holds conversations";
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
  // Unlike the unit, the container listens on every interface: the
  // runtime's port mapping is its only way in.
  EXPECT_EQ(cmd[2], "0.0.0.0:" + port);
  EXPECT_EQ(Only(image, "EXPOSE"), port);
  EXPECT_EQ(Only(image, "WORKDIR"), workdir);
  EXPECT_EQ(Only(image, "VOLUME"), workdir + "/data");
  EXPECT_EQ(Only(image, "STOPSIGNAL"), Only(unit, "KillSignal"));
  EXPECT_EQ(Only(image, "ENV"), "NOVEN_DRAIN_SECONDS=130");
  std::multiset<std::string> copied;
  for (auto [it, end] = image.equal_range("COPY"); it != end; ++it) {
    copied.insert(it->second.substr(it->second.rfind(' ') + 1));
  }
  // What the service reads, relative to its working directory: the page's
  // browser modules are those routes.cc serves under /vendor/.
  for (const std::string& path :
       {binary, workdir + "/prompts", workdir + "/web",
        workdir + "/node_modules/marked/lib/marked.esm.js",
        workdir + "/node_modules/dompurify/dist/purify.es.mjs"}) {
    EXPECT_EQ(copied.count(path), 1u) << "the image must hold " << path;
  }
  EXPECT_EQ(Only(unit, "Environment"), "NOVEN_DRAIN_SECONDS=130");
}

TEST(DeployTest, ContainerHasAHealthCheckAFixedUserAndOnlyNeededContext) {
  const std::string text = ReadFile(kContainerfile);
  auto image = FinalStage(text);
  const std::string port = Only(image, "EXPOSE");

  const std::string health = Only(image, "HEALTHCHECK");
  EXPECT_NE(health.find("http://127.0.0.1:" + port + "/healthz"), std::string::npos) << health;
  std::vector<std::string> probe = ExecForm(health);
  ASSERT_FALSE(probe.empty()) << health;
  std::string packages;
  for (auto [it, end] = image.equal_range("ARG"); it != end; ++it) {
    if (it->second.starts_with("RUNTIME_PACKAGES=")) packages = it->second;
  }
  EXPECT_NE(packages.find(" curl "), std::string::npos)
      << "the health check runs " << probe[0] << ", which the image must install";
  for (const char* library : {"libpq5", "libsystemd0", "libcurl4", "libsqlite3-0"}) {
    EXPECT_NE(packages.find(library), std::string::npos) << "the binary links " << library;
  }

  std::string uid;
  for (auto [it, end] = image.equal_range("ARG"); it != end; ++it) {
    if (it->second.starts_with("NOVEN_UID=")) uid = it->second.substr(10);
  }
  EXPECT_EQ(uid, "10001") << "a volume's files must keep one owner across images";
  EXPECT_EQ(Only(image, "USER"), uid + ":" + uid) << "run as the fixed id, not a name";

  // The build copies its inputs one by one, never the whole context, so
  // that an edit of the README or the tests reuses every layer.
  for (const std::string& line : LogicalLines(text)) {
    EXPECT_FALSE(std::regex_match(line, std::regex(R"(COPY\s+\.\s+.*)"))) << line;
  }
  const std::string ignore = ReadFile(std::string(NOVEN_SOURCE_DIR) + "/.containerignore");
  EXPECT_TRUE(ignore.find("\n*\n") != std::string::npos)
      << ".containerignore must leave out everything it does not name";
  EXPECT_EQ(ReadFile(std::string(NOVEN_SOURCE_DIR) + "/.dockerignore"), ignore)
      << "Docker reads .dockerignore: it must say the same";
}

}  // namespace
}  // namespace noven_test
