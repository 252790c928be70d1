/*
 * Sets one NOVEN_* environment variable at a time, builds a Config from the environment and checks
 * either the resulting field or the exact refusal. ScopedEnv changes the real process environment,
 * so each one has to live across the ConfigFromEnvironment call it is meant for and end before the
 * next case. The tables share a pattern: unset and empty give the default, values at the ends of a
 * range are accepted, and values just outside it or with stray characters are refused with an
 * error that names the setting.
 */
#include "noven/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace noven {
namespace {

// Sets (or, with nullopt, removes) one environment variable for its
// lifetime, then puts back what was there.
class ScopedEnv {
 public:
  // The old value is copied into a string before anything changes, because the pointer from getenv
  // may no longer be good after setenv. An engaged but empty value sets the variable to an empty
  // string, which is a different state from removing it.
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    value ? setenv(name, value->c_str(), 1) : unsetenv(name);
  }
  // A disengaged old_ means the variable did not exist before, so it is removed again and not left
  // behind empty.
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }
  // A copy would restore the variable a second time, at whatever moment it happened to be
  // destroyed.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, and the destructor still uses it, so the name must outlive the
  // object. The callers here pass string literals or pointers to them.
  const char* name_;
  std::optional<std::string> old_;
};

constexpr char kCompressInput[] = "NOVEN_COMPRESS_INPUT_BYTES";

TEST(CompressInputSettingTest, DefaultsTo256KiB) {
  // 256 * 1024 = 262144.
  EXPECT_EQ(DefaultConfig().compressInputBytes, 262144u);
  for (const std::optional<std::string>& unset :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    SCOPED_TRACE(unset ? "empty" : "unset");
    ScopedEnv env(kCompressInput, unset);
    platform::Result<Config> config = ConfigFromEnvironment();
    ASSERT_TRUE(config.has_value()) << config.error().message();
    EXPECT_EQ(config->compressInputBytes, 262144u);
  }
}

TEST(CompressInputSettingTest, TakesAWholeNumberWithinItsRange) {
  struct Case {
    std::string value;
    std::size_t want;
  };
  // 1024 and 67108864 are the two ends of the accepted range, both included; 64 << 20 is 67108864
  // written as 64 MiB.
  for (const Case& c :
       std::vector<Case>{{"16384", 16384}, {"1024", 1024}, {"67108864", 64 << 20}}) {
    SCOPED_TRACE(c.value);
    ScopedEnv env(kCompressInput, c.value);
    platform::Result<Config> config = ConfigFromEnvironment();
    ASSERT_TRUE(config.has_value()) << config.error().message();
    EXPECT_EQ(config->compressInputBytes, c.want);
  }
}

TEST(CompressInputSettingTest, RefusesWhatItCannotUse) {
  // 1023 and 67108865 lie one step outside the range. The last value does not fit in 64 bits, so
  // it must be refused and not wrap to some smaller number. The others check that the whole string
  // has to be digits: a unit, an exponent, a sign or a space at either end is enough to refuse it.
  for (const std::string value :
       {"0", "-1", "1023", "67108865", "16k", " 16384", "16384 ", "1e5", "99999999999999999999"}) {
    SCOPED_TRACE(value);
    ScopedEnv env(kCompressInput, value);
    platform::Result<Config> config = ConfigFromEnvironment();
    ASSERT_FALSE(config.has_value()) << "accepted " << value;
    // The refused value is quoted exactly as given, spaces included, so that " 16384" can be told
    // from "16384".
    EXPECT_EQ(config.error().message(),
              "NOVEN_COMPRESS_INPUT_BYTES must be a whole number from 1024 to 67108864, not \"" +
                  value + "\"");
  }
}

TEST(FlagSettingsTest, TakeZeroOrOne) {
  struct Flag {
    const char* name;
    // A pointer to member lets one loop check a different bool of Config for each variable.
    bool Config::*field;
  };
  const std::vector<Flag> flags = {{"NOVEN_SQLITE_WAL", &Config::sqliteWal},
                                   {"NOVEN_JOIN_ROLES", &Config::joinRoles},
                                   {"NOVEN_STREAM_USAGE", &Config::streamUsage}};
  struct Case {
    std::optional<std::string> value;
    bool want;
  };
  for (const Flag& flag : flags) {
    SCOPED_TRACE(flag.name);
    // Only "1" turns a flag on; unset, empty and "0" all leave it false.
    for (const Case& c :
         std::vector<Case>{{std::nullopt, false}, {"", false}, {"0", false}, {"1", true}}) {
      SCOPED_TRACE(c.value.value_or("unset"));
      ScopedEnv env(flag.name, c.value);
      platform::Result<Config> config = ConfigFromEnvironment();
      ASSERT_TRUE(config.has_value()) << config.error().message();
      // The parentheses are needed because .* binds less tightly than the unary * that reaches the
      // Config inside the result.
      EXPECT_EQ((*config).*flag.field, c.want);
    }
    // Words such as "true" are refused and not read as false, so a mistaken spelling stops the
    // configuration instead of quietly leaving the flag off.
    for (const std::string value : {"yes", "true", " 1", "2"}) {
      SCOPED_TRACE(value);
      ScopedEnv env(flag.name, value);
      platform::Result<Config> config = ConfigFromEnvironment();
      ASSERT_FALSE(config.has_value()) << "accepted " << value;
      EXPECT_EQ(config.error().message(),
                std::string(flag.name) + " must be 0 or 1, not \"" + value + "\"");
    }
  }
}

TEST(MetricsTokenSettingTest, TakesATokenAsItIs) {
  struct Case {
    std::optional<std::string> value;
    std::string want;
  };
  // "a b" shows that white space inside a token is kept; the next test covers white space at its
  // ends.
  for (const Case& c : std::vector<Case>{
           {std::nullopt, ""}, {"", ""}, {"scrape-42", "scrape-42"}, {"a b", "a b"}}) {
    SCOPED_TRACE(c.value.value_or("unset"));
    ScopedEnv env("NOVEN_METRICS_TOKEN", c.value);
    platform::Result<Config> config = ConfigFromEnvironment();
    ASSERT_TRUE(config.has_value()) << config.error().message();
    EXPECT_EQ(config->metricsToken, c.want);
  }
}

// Read from the environment and checked as the learners' token is: a
// value no scraper can send would lock /metrics for good.
TEST(MetricsTokenSettingTest, RefusesABlankOrPaddedToken) {
  struct Case {
    std::string value;
    std::string starts;
  };
  const std::vector<Case> cases = {
      {" ", "NOVEN_METRICS_TOKEN is only white space"},
      {"\t\t", "NOVEN_METRICS_TOKEN is only white space"},
      {" s3cr3t", "NOVEN_METRICS_TOKEN starts or ends with white space"},
      {"s3cr3t\n", "NOVEN_METRICS_TOKEN starts or ends with white space"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.value + "\"");
    ScopedEnv env("NOVEN_METRICS_TOKEN", c.value);
    platform::Result<Config> config = ConfigFromEnvironment();
    ASSERT_FALSE(config.has_value()) << "accepted";
    EXPECT_TRUE(config.error().message().starts_with(c.starts)) << config.error().message();
    // The error must not repeat the token, unlike the number and flag settings, whose errors quote
    // the value. The check has force for the two padded cases, whose values contain this text.
    EXPECT_EQ(config.error().message().find("s3cr3t"), std::string::npos)
        << "the token was echoed";
  }
}

TEST(MinFreeSettingTest, DefaultsTo64AndRefusesWhatItCannotUse) {
  EXPECT_EQ(DefaultConfig().minFreeMb, 64u);
  {
    // The inner block ends this override before the loop sets the same variable again.
    ScopedEnv env("NOVEN_MIN_FREE_MB", "512");
    platform::Result<Config> config = ConfigFromEnvironment();
    ASSERT_TRUE(config.has_value()) << config.error().message();
    EXPECT_EQ(config->minFreeMb, 512u);
  }
  // Zero is outside the range here, while for NOVEN_MAX_MODEL_CALLS it is a valid value meaning no
  // cap. 16777217 is one above the upper end.
  for (const std::string value : {"0", "-1", "64MB", "16777217"}) {
    SCOPED_TRACE(value);
    ScopedEnv env("NOVEN_MIN_FREE_MB", value);
    platform::Result<Config> config = ConfigFromEnvironment();
    ASSERT_FALSE(config.has_value()) << "accepted";
    EXPECT_EQ(config.error().message(),
              "NOVEN_MIN_FREE_MB must be a whole number from 1 to 16777216, not \"" + value + "\"");
  }
}

// A token is sent in a header whose value clients and the HTTP layer trim:
// one with white space at either end can never match. Empty, as for every
// NOVEN_* setting, is unset: no token.
TEST(ApiTokenSettingTest, RefusesATokenNoClientCanSend) {
  struct Case {
    std::optional<std::string> value;
    std::string error;  // empty: accepted as given
  };
  const std::string blank =
      "NOVEN_API_TOKEN is only white space, which no client can send; unset it for no token, or "
      "give the token";
  const std::string padded =
      "NOVEN_API_TOKEN starts or ends with white space, which no client sends; remove it";
  // Tab, line feed and carriage return count as white space just as a space does. A value made
  // only of them gets the blank message, not the padded one, although it also starts and ends with
  // white space.
  const std::vector<Case> cases = {
      {std::nullopt, ""}, {"", ""},        {"s3cret", ""},  {"two words", ""}, {" ", blank},
      {" \t\n", blank},   {" x ", padded}, {"x\n", padded}, {"\tx", padded},   {"x\r", padded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? "\"" + *c.value + "\"" : "unset");
    ScopedEnv env("NOVEN_API_TOKEN", c.value);
    platform::Result<Config> config = ConfigFromEnvironment();
    if (c.error.empty()) {
      ASSERT_TRUE(config.has_value()) << config.error().message();
      // An unset variable gives an empty apiToken, the same as an empty one.
      EXPECT_EQ(config->apiToken, c.value.value_or(""));
    } else {
      ASSERT_FALSE(config.has_value()) << "accepted";
      EXPECT_EQ(config.error().message(), c.error);
    }
  }
}

TEST(ApiTokenSettingTest, TheCheckNamesTheSettingItIsGiven) {
  // Calls the check directly, without the environment, to show that the name in the message comes
  // from the argument and is not fixed to one setting.
  EXPECT_TRUE(CheckTokenValue("NOVEN_METRICS_TOKEN", "m3trics"));
  platform::Status padded = CheckTokenValue("NOVEN_METRICS_TOKEN", "m3trics ");
  ASSERT_FALSE(padded);
  EXPECT_TRUE(padded.error().message().starts_with("NOVEN_METRICS_TOKEN starts or ends"))
      << padded.error().message();
}

TEST(AllowedOriginsSettingTest, AnOriginNoBrowserSendsIsRefusedWithTheReason) {
  // One bad entry refuses the whole list, even after a good one. The space after the comma is a
  // separator: the error quotes the second origin without it. Its port, 99999, is above 65535.
  ScopedEnv env("NOVEN_ALLOWED_ORIGINS", "https://school.example, https://x:99999");
  platform::Result<Config> config = ConfigFromEnvironment();
  ASSERT_FALSE(config.has_value()) << "accepted";
  EXPECT_EQ(config.error().message(),
            "NOVEN_ALLOWED_ORIGINS: not a web origin (scheme://host[:port]): \"https://x:99999\": "
            "the port must be a number from 1 to 65535");
}

TEST(ModelCapSettingTest, IsAWholeNumberWithZeroForNoCap) {
  struct Case {
    std::optional<std::string> value;
    std::size_t want;
  };
  for (const Case& c : std::vector<Case>{
           {std::nullopt, 0}, {"", 0}, {"0", 0}, {"1", 1}, {"16", 16}, {"100000", 100000}}) {
    SCOPED_TRACE(c.value.value_or("unset"));
    ScopedEnv env("NOVEN_MAX_MODEL_CALLS", c.value);
    platform::Result<Config> config = ConfigFromEnvironment();
    ASSERT_TRUE(config.has_value()) << config.error().message();
    EXPECT_EQ(config->maxModelCalls, c.want);
    // The cap does not influence the wait. The value holds as long as
    // NOVEN_TEST_MODEL_SLOT_WAIT_MS, which the next test uses, is not set where the tests run.
    EXPECT_EQ(config->modelSlotWait, std::chrono::seconds(10)) << "the wait operators get";
  }
  // 100001 is one above the largest cap accepted in the loop before.
  for (const std::string value : {"-1", "x", "100001", " 1", "1.5"}) {
    SCOPED_TRACE(value);
    ScopedEnv env("NOVEN_MAX_MODEL_CALLS", value);
    platform::Result<Config> config = ConfigFromEnvironment();
    ASSERT_FALSE(config.has_value()) << "accepted " << value;
    EXPECT_EQ(
        config.error().message(),
        "NOVEN_MAX_MODEL_CALLS must be a whole number from 0 to 100000, not \"" + value + "\"");
  }
}

TEST(ModelCapSettingTest, TheTestsMayShortenTheWaitForASlot) {
  ScopedEnv env("NOVEN_TEST_MODEL_SLOT_WAIT_MS", "250");
  platform::Result<Config> config = ConfigFromEnvironment();
  ASSERT_TRUE(config.has_value()) << config.error().message();
  // The number is read as milliseconds; chrono compares the two durations correctly even if the
  // field is kept in another unit.
  EXPECT_EQ(config->modelSlotWait, std::chrono::milliseconds(250));
}

TEST(AddrSettingTest, IsTakenAsGivenAndEmptyWhenUnset) {
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>("127.0.0.1:9000")}) {
    SCOPED_TRACE(value.value_or("unset"));
    ScopedEnv env("NOVEN_ADDR", value);
    platform::Result<Config> config = ConfigFromEnvironment();
    ASSERT_TRUE(config.has_value()) << config.error().message();
    // For the unset case value_or turns the missing value into the empty address that is expected.
    EXPECT_EQ(config->addr, value.value_or(""));
  }
}

}  // namespace
}  // namespace noven
