/*
 * Exercises the command-line parser: options are registered on an OptionSet with a target
 * variable, then Parse fills the targets, keeps the operands for rest() and writes messages to a
 * string. Registration must come first, because it stores the default in the target and defines
 * the names that Parse accepts. The tables fix the accepted spellings, the messages, and the state
 * left behind when parsing stops early.
 */
#include "platform/options.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace platform {
namespace {

// The listing for a set that holds addr alone. Error messages carry it after their first line, and
// the last test extends it with a boolean.
constexpr std::string_view kUsage =
    "Usage of noven:\n"
    "  -addr string\n"
    "    \t地址 (default \"0.0.0.0:8083\")\n";

TEST(OptionSetTest, ParsesLikeTheGoFlagPackage) {
  using Outcome = OptionSet::Outcome;
  struct Case {
    const char* name;
    std::vector<std::string_view> args;
    Outcome outcome;
    std::string addr;
    std::vector<std::string> rest;
    std::string err;
  };
  const std::string usage(kUsage);
  const std::string fallback = "0.0.0.0:8083";
  // An option that needs a value takes the next argument whatever it looks like, so {"-addr",
  // "-h"} stores -h and shows no help. The first operand ends parsing, and a single dash counts as
  // one. A double dash also ends it but is dropped, while a second one stays in the rest. Options
  // read before a help request keep their effect: {"-addr", "a", "-h", "x"} leaves a in addr, with
  // rest() empty.
  const std::vector<Case> cases = {
      {"no arguments", {}, Outcome::kOk, fallback, {}, ""},
      {"value as next argument",
       {"-addr", "127.0.0.1:9000"},
       Outcome::kOk,
       "127.0.0.1:9000",
       {},
       ""},
      {"two dashes", {"--addr", ":9000"}, Outcome::kOk, ":9000", {}, ""},
      {"value after equals", {"-addr=127.0.0.1:9000"}, Outcome::kOk, "127.0.0.1:9000", {}, ""},
      {"two dashes and equals", {"--addr=[::1]:8083"}, Outcome::kOk, "[::1]:8083", {}, ""},
      {"empty value after equals", {"-addr="}, Outcome::kOk, "", {}, ""},
      {"only the first equals splits", {"-addr=a=b"}, Outcome::kOk, "a=b", {}, ""},
      {"next argument taken even with a dash", {"-addr", "-h"}, Outcome::kOk, "-h", {}, ""},
      {"later occurrence wins", {"-addr", "a", "-addr", "b"}, Outcome::kOk, "b", {}, ""},
      {"first operand ends parsing",
       {"serve", "-addr", "a"},
       Outcome::kOk,
       fallback,
       {"serve", "-addr", "a"},
       ""},
      {"single dash is an operand",
       {"-", "-addr", "a"},
       Outcome::kOk,
       fallback,
       {"-", "-addr", "a"},
       ""},
      {"double dash ends parsing and is dropped",
       {"-addr", "a", "--", "-addr", "b", "--"},
       Outcome::kOk,
       "a",
       {"-addr", "b", "--"},
       ""},
      {"missing value",
       {"-addr"},
       Outcome::kBadUsage,
       fallback,
       {},
       "flag needs an argument: -addr\n" + usage},
      {"undefined option",
       {"-port", "1"},
       Outcome::kBadUsage,
       fallback,
       {},
       "flag provided but not defined: -port\n" + usage},
      {"undefined option with value",
       {"--port=1"},
       Outcome::kBadUsage,
       fallback,
       {},
       "flag provided but not defined: -port\n" + usage},
      {"three dashes",
       {"---x"},
       Outcome::kBadUsage,
       fallback,
       {},
       "bad flag syntax: ---x\n" + usage},
      {"empty name before equals",
       {"-=x"},
       Outcome::kBadUsage,
       fallback,
       {},
       "bad flag syntax: -=x\n" + usage},
      {"-h", {"-h"}, Outcome::kHelp, fallback, {}, usage},
      {"-help", {"-help"}, Outcome::kHelp, fallback, {}, usage},
      {"--help", {"--help"}, Outcome::kHelp, fallback, {}, usage},
      {"help after a good option", {"-addr", "a", "-h", "x"}, Outcome::kHelp, "a", {}, usage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new set for each case, so that values and operands from one case cannot carry over to the
    // next.
    OptionSet options("noven");
    std::string addr;
    options.String("addr", &addr, "0.0.0.0:8083", "地址");
    std::string err;
    OptionSet::Outcome outcome = options.Parse(c.args, err);
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(addr, c.addr);
    EXPECT_EQ(options.rest(), c.rest);
    EXPECT_EQ(err, c.err);
  }
}

// A start-up that falls back on something else when an option is absent
// must tell "given as the default's own value" from "not given".
TEST(OptionSetTest, TellsAGivenOptionFromItsDefault) {
  struct Case {
    const char* name;
    std::vector<std::string_view> args;
    bool addr;
    bool version;
  };
  // Given depends on whether the option was parsed, not on its value: -version=false counts
  // although the variable stays false. Arguments after the operand serve are not parsed, so
  // neither option counts there.
  const std::vector<Case> cases = {
      {"nothing", {}, false, false},
      {"the default's own value", {"-addr", "0.0.0.0:8083"}, true, false},
      {"an empty value", {"-addr="}, true, false},
      {"a boolean alone", {"--version"}, false, true},
      {"a boolean cleared", {"-version=false", "-addr", "a"}, true, true},
      {"after the first operand", {"serve", "-addr", "a", "-version"}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OptionSet options("noven");
    std::string addr;
    bool version = false;
    options.String("addr", &addr, "0.0.0.0:8083", "地址");
    options.Bool("version", &version, "打印版本号并退出");
    std::string err;
    ASSERT_EQ(options.Parse(c.args, err), OptionSet::Outcome::kOk) << err;
    EXPECT_EQ(options.Given("addr"), c.addr);
    EXPECT_EQ(options.Given("version"), c.version);
    EXPECT_FALSE(options.Given("port")) << "an option never defined";
  }
}

TEST(OptionSetTest, ExitStatusesOfTheOutcomes) {
  EXPECT_EQ(ExitStatusFor(OptionSet::Outcome::kOk), 0);
  // Asking for help is not a usage error and exits with 0, like a normal run.
  EXPECT_EQ(ExitStatusFor(OptionSet::Outcome::kHelp), 0);
  EXPECT_EQ(ExitStatusFor(OptionSet::Outcome::kBadUsage), 2);
}

TEST(OptionSetTest, DefinedHelpOptionIsAnOrdinaryOption) {
  OptionSet options("tool");
  std::string help;
  // Without this definition -help gives kHelp, as in the table above. Once defined, it takes json
  // as its value and no usage text is written.
  options.String("help", &help, "", "topic");
  std::string err;
  const std::vector<std::string_view> args = {"-help", "json"};
  EXPECT_EQ(options.Parse(args, err), OptionSet::Outcome::kOk);
  EXPECT_EQ(help, "json");
  EXPECT_EQ(err, "");
}

TEST(OptionSetTest, UsageListsOptionsByNameWithQuotedNonEmptyDefaults) {
  OptionSet options("tool");
  std::string zeta;
  std::string alpha;
  // Registered out of order to show that the listing is sorted by name. zeta's empty default is
  // left out, alpha's is quoted with its quote and backslash escaped, and the second help line
  // gets the same indent as the first.
  options.String("zeta", &zeta, "", "last");
  options.String("alpha", &alpha, "a\"b\\", "two\nlines");
  EXPECT_EQ(options.Usage(),
            "Usage of tool:\n"
            "  -alpha string\n"
            "    \ttwo\n"
            "    \tlines (default \"a\\\"b\\\\\")\n"
            "  -zeta string\n"
            "    \tlast\n");
  EXPECT_EQ(alpha, "a\"b\\") << "the default is stored at registration";
}

TEST(OptionSetTest, BooleanOptionsTakeNoSeparateValue) {
  using Outcome = OptionSet::Outcome;
  struct Case {
    const char* name;
    std::vector<std::string_view> args;
    Outcome outcome;
    bool version;
    std::string addr;
    std::vector<std::string> rest;
    std::string err_starts;
  };
  // A boolean leaves the next argument alone, so in {"-version", "false"} the word false is an
  // operand and version becomes true. Clearing it takes the form with an equals sign, as in
  // -version=0. The value yes is refused and leaves the variable false.
  const std::vector<Case> cases = {
      {"absent", {}, Outcome::kOk, false, "d", {}, ""},
      {"bare", {"-version"}, Outcome::kOk, true, "d", {}, ""},
      {"two dashes", {"--version"}, Outcome::kOk, true, "d", {}, ""},
      {"next argument is an operand",
       {"-version", "false"},
       Outcome::kOk,
       true,
       "d",
       {"false"},
       ""},
      {"between options", {"-version", "-addr", "x"}, Outcome::kOk, true, "x", {}, ""},
      {"explicit true", {"-version=T"}, Outcome::kOk, true, "d", {}, ""},
      {"explicit false", {"-version=0"}, Outcome::kOk, false, "d", {}, ""},
      {"bad value",
       {"-version=yes"},
       Outcome::kBadUsage,
       false,
       "d",
       {},
       "invalid boolean value \"yes\" for -version: parse error\nUsage of noven:\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OptionSet options("noven");
    std::string addr;
    // Starts as true so that the check after Bool can see that registration itself sets it to
    // false.
    bool version = true;
    options.String("addr", &addr, "d", "地址");
    options.Bool("version", &version, "v");
    EXPECT_FALSE(version) << "a boolean starts false";
    std::string err;
    EXPECT_EQ(options.Parse(c.args, err), c.outcome);
    EXPECT_EQ(version, c.version);
    EXPECT_EQ(addr, c.addr);
    EXPECT_EQ(options.rest(), c.rest);
    EXPECT_TRUE(err.starts_with(c.err_starts)) << err;
  }
}

TEST(OptionSetTest, UsageShowsBooleansWithoutTypeOrDefault) {
  OptionSet options("noven");
  std::string addr;
  bool version = false;
  options.String("addr", &addr, "0.0.0.0:8083", "地址");
  options.Bool("version", &version, "print\nand exit");
  // addr sorts before version, so the boolean's lines simply follow the earlier listing. They show
  // neither a type word nor a default.
  EXPECT_EQ(options.Usage(), std::string(kUsage) +
                                 "  -version\n"
                                 "    \tprint\n"
                                 "    \tand exit\n");
}

}  // namespace
}  // namespace platform
