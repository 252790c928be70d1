#include "noven/config.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/access_guard.h"

namespace noven {

namespace {

// The defaults must pass their own check; a change that breaks the relation
// stops the build rather than the service.
static_assert(DefaultAskDeadline < DefaultWriteTimeout,
              "the ask deadline must end before the write time-out");
static_assert(DefaultDrainTime > DefaultAskDeadline,
              "a stop must let an ask in flight reach its deadline");

std::string EnvOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// A whole positive decimal number, or nothing.
std::optional<std::uint64_t> ParsePositive(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

// Reads "0" or "1" from `name` when it is set and not empty; leaves `out`
// as it is otherwise.
platform::Status ReadFlag(const char* name, bool& out) {
  const std::string value = EnvOrEmpty(name);
  if (value.empty()) return platform::Ok();
  if (value != "0" && value != "1") {
    return platform::Fail(std::string(name) + " must be 0 or 1, not \"" + value + "\"");
  }
  out = value == "1";
  return platform::Ok();
}

// Reads a whole number from `min` (at least 1) to `max` from `name` when it
// is set and not empty; leaves `out` as it is otherwise.
platform::Status ReadInRange(const char* name, std::uint64_t min, std::uint64_t max,
                             std::uint64_t& out) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || *raw == '\0') return platform::Ok();
  std::optional<std::uint64_t> value = ParsePositive(raw);
  if (!value || *value < min || *value > max) {
    return platform::Fail(std::string(name) + " must be a whole number from " +
                          std::to_string(min) + " to " + std::to_string(max) + ", not \"" + raw +
                          "\"");
  }
  out = *value;
  return platform::Ok();
}

platform::Status ReadPositive(const char* name, std::uint64_t max, std::uint64_t& out) {
  return ReadInRange(name, 1, max, out);
}

// Reads a bearer token from `name` when it is set and not empty. One that
// is blank or padded with white space can match no Authorization header a
// client sends, so it is refused rather than left to fail every call.
platform::Status ReadToken(const char* name, std::string& out) {
  const std::string value = EnvOrEmpty(name);
  if (value.empty()) return platform::Ok();
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  if (space(value.front()) || space(value.back())) {
    return platform::Fail(std::string(name) +
                          " must not be blank nor begin or end with white space");
  }
  out = value;
  return platform::Ok();
}

}  // namespace

Config DefaultConfig() { return Config{}; }

platform::Result<Config> ConfigFromEnvironment() {
  Config config = DefaultConfig();

  auto drain = static_cast<std::uint64_t>(config.drainTime.count());
  if (platform::Status read = ReadPositive("NOVEN_DRAIN_SECONDS", 24 * 3600, drain); !read) {
    return std::unexpected(read.error());
  }
  config.drainTime = std::chrono::seconds(drain);

  std::uint64_t answer = config.maxAnswerBytes;
  if (platform::Status read = ReadPositive("NOVEN_MAX_ANSWER_BYTES", 64ull << 20, answer); !read) {
    return std::unexpected(read.error());
  }
  config.maxAnswerBytes = static_cast<std::size_t>(answer);

  std::uint64_t compressInput = config.compressInputBytes;
  if (platform::Status read = ReadInRange("NOVEN_COMPRESS_INPUT_BYTES", MinCompressInputBytes,
                                          MaxCompressInputBytes, compressInput);
      !read) {
    return std::unexpected(read.error());
  }
  config.compressInputBytes = static_cast<std::size_t>(compressInput);

  config.databaseUrl = EnvOrEmpty("NOVEN_DATABASE_URL");
  if (platform::Status read = ReadFlag("NOVEN_SQLITE_WAL", config.sqliteWal); !read) {
    return std::unexpected(read.error());
  }
  if (platform::Status read = ReadFlag("NOVEN_JOIN_ROLES", config.joinRoles); !read) {
    return std::unexpected(read.error());
  }
  if (platform::Status read = ReadFlag("NOVEN_STREAM_USAGE", config.streamUsage); !read) {
    return std::unexpected(read.error());
  }
  config.apiToken = EnvOrEmpty("NOVEN_API_TOKEN");
  if (platform::Status read = ReadToken("NOVEN_METRICS_TOKEN", config.metricsToken); !read) {
    return std::unexpected(read.error());
  }
  if (platform::Status read = ReadPositive("NOVEN_MIN_FREE_MB", 1 << 24, config.minFreeMb); !read) {
    return std::unexpected(read.error());
  }
  platform::Result<std::vector<std::string>> origins =
      platform::http::ParseOriginList(EnvOrEmpty("NOVEN_ALLOWED_ORIGINS"));
  if (!origins) return platform::Fail("NOVEN_ALLOWED_ORIGINS: " + origins.error().message());
  config.allowedOrigins = std::move(*origins);
  return config;
}

platform::Status CheckConfig(const Config& config) {
  if (config.askDeadline >= config.writeTimeout) {
    return platform::Fail("the ask deadline (" + std::to_string(config.askDeadline.count()) +
                          " s) must be shorter than the write time-out (" +
                          std::to_string(config.writeTimeout.count()) + " s)");
  }
  return platform::Ok();
}

}  // namespace noven
