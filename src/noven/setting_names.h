// Every NOVEN_* name there is: the settings the service reads from its
// environment, each with its meaning and its default, and the names that
// the scripts, tests, benchmarks and build around the service read, so that
// neither is ever taken for a misspelling. Names under NOVEN_TEST_ belong
// to the tests and are never listed.
//
// The table is constant; everything here is thread-safe.
#ifndef NOVEN_SETTING_NAMES_H_
#define NOVEN_SETTING_NAMES_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace noven {

enum class NameUse {
  kService,  // read by the service at start-up
  kTooling,  // read by a script, a test runner or the build, never the service
};

struct SettingName {
  std::string_view name;
  NameUse use;
  std::string_view meaning;
  std::string_view fallback;  // what holds when it is unset or empty
};

// The service's settings, for config.cc to read by.
namespace setting {
inline constexpr std::string_view kAddr = "NOVEN_ADDR";
inline constexpr std::string_view kDatabaseUrl = "NOVEN_DATABASE_URL";
inline constexpr std::string_view kApiToken = "NOVEN_API_TOKEN";
inline constexpr std::string_view kMetricsToken = "NOVEN_METRICS_TOKEN";
inline constexpr std::string_view kAllowedOrigins = "NOVEN_ALLOWED_ORIGINS";
inline constexpr std::string_view kMaxAnswerBytes = "NOVEN_MAX_ANSWER_BYTES";
inline constexpr std::string_view kCompressInputBytes = "NOVEN_COMPRESS_INPUT_BYTES";
inline constexpr std::string_view kMaxModelCalls = "NOVEN_MAX_MODEL_CALLS";
inline constexpr std::string_view kDrainSeconds = "NOVEN_DRAIN_SECONDS";
inline constexpr std::string_view kMinFreeMb = "NOVEN_MIN_FREE_MB";
inline constexpr std::string_view kSqliteWal = "NOVEN_SQLITE_WAL";
inline constexpr std::string_view kJoinRoles = "NOVEN_JOIN_ROLES";
inline constexpr std::string_view kStreamUsage = "NOVEN_STREAM_USAGE";
// For the tests alone: how long an ask waits for a model slot, in
// milliseconds, so that a test of the cap need not wait 10 s.
inline constexpr std::string_view kTestModelSlotWaitMs = "NOVEN_TEST_MODEL_SLOT_WAIT_MS";
// For the tests alone: the quiet stretch, in milliseconds, after which a
// streamed ask sends a keep-alive comment.
inline constexpr std::string_view kTestKeepAliveMs = "NOVEN_TEST_KEEP_ALIVE_MS";
}  // namespace setting

// The prefix of the names the tests keep for themselves.
inline constexpr std::string_view kTestNamePrefix = "NOVEN_TEST_";

// Every known name, the service's settings first.
std::span<const SettingName> KnownSettingNames();

// A NOVEN_* name in the environment that nothing reads, with the known
// name nearest to it by edit distance (the service's settings win ties).
struct UnknownName {
  std::string name;
  std::string_view nearest;
};

// The names in `names` (environment variable names) that start with NOVEN_
// and are neither known nor under kTestNamePrefix, in the order given.
std::vector<UnknownName> UnknownSettingNames(std::span<const std::string> names);

// The number of single-character insertions, deletions and substitutions
// that turn `a` into `b`.
std::size_t EditDistance(std::string_view a, std::string_view b);

}  // namespace noven

#endif  // NOVEN_SETTING_NAMES_H_
