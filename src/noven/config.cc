/*
 * Builds the service's Config by laying environment variables over the defaults, and stops at the
 * first bad value with a message that names the variable. ConfigFromEnvironment runs the group
 * readers in turn; these rest on small parsers that leave a default alone when its variable is
 * unset or empty. CheckConfig compares the deadlines and is not called by ConfigFromEnvironment,
 * so a caller has to run it separately. The environment must not be modified by another thread
 * while it is read here.
 */
#include "noven/config.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/access_guard.h"

// The POSIX list of "NAME=value" strings, ended by a null pointer. It must be declared outside the
// namespace, or it would name a different variable.
extern char** environ;

namespace noven {

namespace {

// The defaults must pass their own check; a change that breaks the relation
// stops the build rather than the service.
static_assert(DefaultAskDeadline < DefaultWriteTimeout,
              "the ask deadline must end before the write time-out");
static_assert(DefaultDrainTime > DefaultAskDeadline,
              "a stop must let an ask in flight reach its deadline");

// getenv needs a terminated string, which a string_view does not promise, hence the copy. Unset
// and empty both come back as "", so callers cannot tell them apart.
std::string EnvOrEmpty(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value == nullptr ? std::string() : std::string(value);
}

// A whole positive decimal number, or nothing.
std::optional<std::uint64_t> ParsePositive(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars takes no leading space or sign and reports overflow through ec. It stops quietly at
  // the first non-digit, so the end check is what refuses "12x".
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

// Reads "0" or "1" from `name` when it is set and not empty; leaves `out`
// as it is otherwise.
platform::Status ReadFlag(std::string_view name, bool& out) {
  const std::string value = EnvOrEmpty(name);
  if (value.empty()) return platform::Ok();
  // Words such as "true" or "yes" fail rather than silently counting as off.
  if (value != "0" && value != "1") {
    return platform::Fail(std::string(name) + " must be 0 or 1, not \"" + value + "\"");
  }
  out = value == "1";
  return platform::Ok();
}

// Reads a whole number from `min` to `max` from `name` when it is set and
// not empty; leaves `out` as it is otherwise.
platform::Status ReadInRange(std::string_view name, std::uint64_t min, std::uint64_t max,
                             std::uint64_t& out) {
  const std::string raw = EnvOrEmpty(name);
  if (raw.empty()) return platform::Ok();
  // ParsePositive refuses zero, so a plain "0" is let through here and then judged against min.
  // "00" is still refused, even where min is 0.
  std::optional<std::uint64_t> value =
      raw == "0" ? std::optional<std::uint64_t>(0) : ParsePositive(raw);
  if (!value || *value < min || *value > max) {
    return platform::Fail(std::string(name) + " must be a whole number from " +
                          std::to_string(min) + " to " + std::to_string(max) + ", not \"" + raw +
                          "\"");
  }
  // Written only after the checks, so a refused value leaves the caller's number as it was.
  out = *value;
  return platform::Ok();
}

platform::Status ReadPositive(std::string_view name, std::uint64_t max, std::uint64_t& out) {
  return ReadInRange(name, 1, max, out);
}

// The cap on asks calling the model, and the tests' shorter waits for a
// slot and between keep-alives.
platform::Status ReadModelCap(Config& config) {
  // The readers write a 64-bit number, so each field goes through a local. It starts from the
  // current value, so an unset variable writes the default back unchanged.
  std::uint64_t cap = config.maxModelCalls;
  if (platform::Status read = ReadInRange(setting::kMaxModelCalls, 0, 100000, cap); !read) {
    return read;
  }
  config.maxModelCalls = static_cast<std::size_t>(cap);
  auto wait = static_cast<std::uint64_t>(config.modelSlotWait.count());
  if (platform::Status read = ReadInRange(setting::kTestModelSlotWaitMs, 0, 600000, wait); !read) {
    return read;
  }
  config.modelSlotWait = std::chrono::milliseconds(wait);
  auto keepAlive = static_cast<std::uint64_t>(config.keepAliveEvery.count());
  // Unlike the slot wait above, which may be 0, the keep-alive interval must be at least 1 ms.
  if (platform::Status read = ReadPositive(setting::kTestKeepAliveMs, 600000, keepAlive); !read) {
    return read;
  }
  config.keepAliveEvery = std::chrono::milliseconds(keepAlive);
  return platform::Ok();
}

// The sizes and times an operator may change.
platform::Status ReadLimits(Config& config) {
  // The count is in seconds, and the largest accepted value is one day, 86400.
  auto drain = static_cast<std::uint64_t>(config.drainTime.count());
  if (platform::Status read = ReadPositive(setting::kDrainSeconds, 24 * 3600, drain); !read) {
    return read;
  }
  config.drainTime = std::chrono::seconds(drain);

  std::uint64_t answer = config.maxAnswerBytes;
  // The cap is 64 MiB, 67108864 bytes, so the cast below loses nothing even where size_t has 32
  // bits.
  if (platform::Status read = ReadPositive(setting::kMaxAnswerBytes, 64ull << 20, answer); !read) {
    return read;
  }
  config.maxAnswerBytes = static_cast<std::size_t>(answer);

  std::uint64_t compressInput = config.compressInputBytes;
  if (platform::Status read = ReadInRange(setting::kCompressInputBytes, MinCompressInputBytes,
                                          MaxCompressInputBytes, compressInput);
      !read) {
    return read;
  }
  config.compressInputBytes = static_cast<std::size_t>(compressInput);
  // This field is handed to the reader directly, with no local to convert from.
  if (platform::Status read = ReadPositive(setting::kMinFreeMb, 1 << 24, config.minFreeMb); !read) {
    return read;
  }
  // If this or an earlier step fails, the fields read before it stay changed;
  // ConfigFromEnvironment then returns the error and drops the whole Config.
  return ReadModelCap(config);
}

platform::Status ReadFlags(Config& config) {
  if (platform::Status read = ReadFlag(setting::kSqliteWal, config.sqliteWal); !read) return read;
  if (platform::Status read = ReadFlag(setting::kJoinRoles, config.joinRoles); !read) return read;
  return ReadFlag(setting::kStreamUsage, config.streamUsage);
}

// Who may call: a token no client can send, or an origin no browser sends,
// would refuse every caller, so either stops start-up.
platform::Status ReadAccess(Config& config) {
  config.apiToken = EnvOrEmpty(setting::kApiToken);
  if (platform::Status checked = CheckTokenValue(setting::kApiToken, config.apiToken); !checked) {
    return checked;
  }
  platform::Result<std::vector<std::string>> origins =
      platform::http::ParseOriginList(EnvOrEmpty(setting::kAllowedOrigins));
  // The variable's name is added here because ParseOriginList is given only the text, not where it
  // came from.
  if (!origins) {
    return platform::Fail(std::string(setting::kAllowedOrigins) + ": " + origins.error().message());
  }
  config.allowedOrigins = std::move(*origins);
  config.metricsToken = EnvOrEmpty(setting::kMetricsToken);
  return CheckTokenValue(setting::kMetricsToken, config.metricsToken);
}

}  // namespace

Config DefaultConfig() { return Config{}; }

platform::Result<Config> ConfigFromEnvironment() {
  Config config = DefaultConfig();
  // These two are taken as they stand, without a check; when unset they become empty strings,
  // replacing any default.
  config.addr = EnvOrEmpty(setting::kAddr);
  config.databaseUrl = EnvOrEmpty(setting::kDatabaseUrl);
  // The readers share one signature, so the list holds plain function pointers. Their order
  // decides which error is reported when several settings are bad: limits come before flags, and
  // flags before access.
  for (auto read : {ReadLimits, ReadFlags, ReadAccess}) {
    if (platform::Status status = read(config); !status) return std::unexpected(status.error());
  }
  return config;
}

// An empty token passes, as it means none is set. HTTP strips white space around a header value,
// so a token ending in a newline could never match what arrives. Only the ends matter: "a b"
// passes.
platform::Status CheckTokenValue(std::string_view name, std::string_view token) {
  if (token.empty()) return platform::Ok();
  // isspace is undefined for negative values, which a plain char above ASCII may be, hence the
  // cast.
  const auto blank = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  // The check of the ends would refuse an all-blank token too; testing it first gives the clearer
  // message.
  if (std::all_of(token.begin(), token.end(), blank)) {
    return platform::Fail(std::string(name) +
                          " is only white space, which no client can send; unset it for no "
                          "token, or give the token");
  }
  if (blank(token.front()) || blank(token.back())) {
    return platform::Fail(std::string(name) +
                          " starts or ends with white space, which no client sends; remove it");
  }
  return platform::Ok();
}

std::vector<UnknownName> UnknownNamesInEnvironment() {
  std::vector<std::string> names;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // Cuts at the first '=', so "A=1=2" gives "A". An entry without one is kept whole, because
    // find then returns npos.
    names.emplace_back(text.substr(0, text.find('=')));
  }
  return UnknownSettingNames(names);
}

// Does for a Config changed at run time what the static_assert does for the defaults. Equal times
// are refused too: 60 s against 60 s fails, 59 s against 60 s passes.
platform::Status CheckConfig(const Config& config) {
  if (config.askDeadline >= config.writeTimeout) {
    return platform::Fail("the ask deadline (" + std::to_string(config.askDeadline.count()) +
                          " s) must be shorter than the write time-out (" +
                          std::to_string(config.writeTimeout.count()) + " s)");
  }
  return platform::Ok();
}

}  // namespace noven
