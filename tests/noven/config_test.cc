#include "noven/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

namespace noven {
namespace {

// Sets (or, with nullopt, removes) one environment variable for its
// lifetime, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    value ? setenv(name, value->c_str(), 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

constexpr char kCompressInput[] = "NOVEN_COMPRESS_INPUT_BYTES";

TEST(CompressInputSettingTest, DefaultsTo256KiB) {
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
  for (const std::string value :
       {"0", "-1", "1023", "67108865", "16k", " 16384", "16384 ", "1e5", "99999999999999999999"}) {
    SCOPED_TRACE(value);
    ScopedEnv env(kCompressInput, value);
    platform::Result<Config> config = ConfigFromEnvironment();
    ASSERT_FALSE(config.has_value()) << "accepted " << value;
    EXPECT_EQ(config.error().message(),
              "NOVEN_COMPRESS_INPUT_BYTES must be a whole number from 1024 to 67108864, not \"" +
                  value + "\"");
  }
}

TEST(FlagSettingsTest, TakeZeroOrOne) {
  struct Flag {
    const char* name;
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
    for (const Case& c :
         std::vector<Case>{{std::nullopt, false}, {"", false}, {"0", false}, {"1", true}}) {
      SCOPED_TRACE(c.value.value_or("unset"));
      ScopedEnv env(flag.name, c.value);
      platform::Result<Config> config = ConfigFromEnvironment();
      ASSERT_TRUE(config.has_value()) << config.error().message();
      EXPECT_EQ((*config).*flag.field, c.want);
    }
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
  for (const Case& c : std::vector<Case>{
           {std::nullopt, ""}, {"", ""}, {"scrape-42", "scrape-42"}, {"a b", "a b"}}) {
    SCOPED_TRACE(c.value.value_or("unset"));
    ScopedEnv env("NOVEN_METRICS_TOKEN", c.value);
    platform::Result<Config> config = ConfigFromEnvironment();
    ASSERT_TRUE(config.has_value()) << config.error().message();
    EXPECT_EQ(config->metricsToken, c.want);
  }
}

// A scraper's Authorization header can never carry a token whose ends are
// white space, so such a value would lock /metrics for good.
TEST(MetricsTokenSettingTest, RefusesABlankOrPaddedToken) {
  for (const std::string value : {" ", "\t\t", " tok", "tok ", "tok\n"}) {
    SCOPED_TRACE("\"" + value + "\"");
    ScopedEnv env("NOVEN_METRICS_TOKEN", value);
    platform::Result<Config> config = ConfigFromEnvironment();
    ASSERT_FALSE(config.has_value()) << "accepted";
    EXPECT_EQ(config.error().message(),
              "NOVEN_METRICS_TOKEN must not be blank nor begin or end with white space");
    EXPECT_EQ(config.error().message().find("tok"), std::string::npos) << "the token was echoed";
  }
}

TEST(MinFreeSettingTest, DefaultsTo64AndRefusesWhatItCannotUse) {
  EXPECT_EQ(DefaultConfig().minFreeMb, 64u);
  {
    ScopedEnv env("NOVEN_MIN_FREE_MB", "512");
    platform::Result<Config> config = ConfigFromEnvironment();
    ASSERT_TRUE(config.has_value()) << config.error().message();
    EXPECT_EQ(config->minFreeMb, 512u);
  }
  for (const std::string value : {"0", "-1", "64MB", "16777217"}) {
    SCOPED_TRACE(value);
    ScopedEnv env("NOVEN_MIN_FREE_MB", value);
    platform::Result<Config> config = ConfigFromEnvironment();
    ASSERT_FALSE(config.has_value()) << "accepted";
    EXPECT_EQ(config.error().message(),
              "NOVEN_MIN_FREE_MB must be a whole number from 1 to 16777216, not \"" + value + "\"");
  }
}

}  // namespace
}  // namespace noven
