/*
 * Holds a constant table of the NOVEN_ names in use and picks out of a list of environment names
 * those that match none of them. UnknownSettingNames drops names without the prefix, names
 * reserved for tests and names found in the table, then pairs each one left with the entry Nearest
 * chooses by EditDistance. The order of the table matters, because KnownSettingNames hands it out
 * as it stands and Nearest settles ties in favour of the earlier entry. Names and texts in the
 * table are views of string literals, so a view handed out from it stays valid for the whole run.
 */
#include "noven/setting_names.h"

#include <algorithm>
#include <array>
#include <numeric>

namespace noven {

namespace {

using enum NameUse;

// New service settings belong above the first kTooling entry, which keeps them first in listings
// and in ties. They take their names from the constants in `setting`, so a rename there reaches
// this table too. The last field is text to show, not a value this code applies, and is empty for
// tooling. Each element names its type because the array's type and length are deduced from the
// elements.
constexpr std::array kNames = {
    SettingName{setting::kAddr, kService, "the listening address when -addr is not given",
                "0.0.0.0:8083"},
    SettingName{setting::kDatabaseUrl, kService, "a postgres:// URI puts the store in PostgreSQL",
                "SQLite at data/noven.db"},
    SettingName{setting::kApiToken, kService, "the bearer token every guarded route needs",
                "no token"},
    SettingName{setting::kMetricsToken, kService, "the one credential /metrics takes",
                "the learners' token"},
    SettingName{setting::kAllowedOrigins, kService,
                "web origins whose pages may call from a browser", "none"},
    SettingName{setting::kMaxAnswerBytes, kService, "the longest answer taken from the model",
                "1048576"},
    SettingName{setting::kCompressInputBytes, kService, "the most one compression sends the model",
                "262144"},
    SettingName{setting::kMaxModelCalls, kService, "how many asks may be calling the model at once",
                "0 (no cap)"},
    SettingName{setting::kDrainSeconds, kService,
                "how long a stop signal lets requests in flight finish", "130"},
    SettingName{setting::kMinFreeMb, kService,
                "the free space the data directory needs for /readyz", "64"},
    SettingName{setting::kSqliteWal, kService, "1 puts SQLite in write-ahead log mode", "0"},
    SettingName{setting::kJoinRoles, kService, "1 alternates user and assistant turns", "0"},
    SettingName{setting::kStreamUsage, kService, "1 asks streamed model calls for their usage",
                "0"},
    // Read around the service: by the test runners and scripts, the
    // benchmarks, the image check and the build.
    SettingName{"NOVEN_BINARY", kTooling, "the binary the browser and client tests run", ""},
    SettingName{"NOVEN_SOURCE_DIR", kTooling, "the checkout the browser and client tests use", ""},
    SettingName{"NOVEN_ARTIFACT_DIR", kTooling, "where the browser tests leave screenshots", ""},
    SettingName{"NOVEN_CHROMIUM", kTooling, "the browser the page's tests drive", ""},
    SettingName{"NOVEN_E2E_STORE", kTooling, "postgres runs the end-to-end tests on PostgreSQL",
                ""},
    SettingName{"NOVEN_PG_BIN", kTooling, "PostgreSQL's programs for tests and benchmarks", ""},
    SettingName{"NOVEN_BENCH_BUILD", kTooling, "the benchmarks' build directory", ""},
    SettingName{"NOVEN_BENCH_SUMMARY", kTooling, "the file the benchmarks append rows to", ""},
    SettingName{"NOVEN_BENCH_KEEP", kTooling, "1 keeps a benchmark's files", ""},
    SettingName{"NOVEN_PROFILE_SOURCE", kTooling, "the checkout bench/profile-healthz profiles",
                ""},
    SettingName{"NOVEN_EXTRA_PACKAGES", kTooling, "more Debian packages for install-deps", ""},
    SettingName{"NOVEN_DEBIAN_MIRROR", kTooling, "the mirror deploy/check-image builds from", ""},
    SettingName{"NOVEN_IMAGE_PODMAN", kTooling, "1 also builds the Containerfile", ""},
    SettingName{"NOVEN_UID", kTooling, "the image's user id (a Containerfile argument)", ""},
    SettingName{"NOVEN_FUZZ_BUILD", kTooling, "the fuzz targets' build directory", ""},
    SettingName{"NOVEN_FUZZ_PARALLEL", kTooling, "how many fuzz targets run at once", ""},
    SettingName{"NOVEN_TESTS", kTooling, "a CMake option: build the tests", ""},
    SettingName{"NOVEN_SANITIZE", kTooling, "a CMake option: build with sanitizers", ""},
    SettingName{"NOVEN_WERROR", kTooling, "a CMake option: warnings stop the build", ""},
    SettingName{"NOVEN_BENCH", kTooling, "a CMake option: build the benchmarks", ""},
    SettingName{"NOVEN_FUZZ", kTooling, "a CMake option: build the fuzz targets", ""},
    SettingName{"NOVEN_FUZZ_SANITIZERS", kTooling, "a CMake option: the fuzz targets' sanitizers",
                ""},
};

// The underscore is part of the prefix, so a name such as NOVENX is left alone.
constexpr std::string_view kPrefix = "NOVEN_";

// An exact match, case included. Entries of both uses count, so a tooling name set in the
// service's environment is not reported.
bool IsKnown(std::string_view name) {
  return std::any_of(kNames.begin(), kNames.end(),
                     [name](const SettingName& known) { return known.name == name; });
}

// There is no limit on the distance: even a name unlike any entry gets one, and as the table is
// not empty the result is never empty.
std::string_view Nearest(std::string_view name) {
  std::string_view best;
  std::size_t bestDistance = std::string_view::npos;
  for (const SettingName& known : kNames) {
    const std::size_t distance = EditDistance(name, known.name);
    // Strictly less, so that of several entries at the same distance the first in the table stays.
    if (distance < bestDistance) {
      best = known.name;
      bestDistance = distance;
    }
  }
  return best;
}

}  // namespace

std::span<const SettingName> KnownSettingNames() { return kNames; }

std::vector<UnknownName> UnknownSettingNames(std::span<const std::string> names) {
  std::vector<UnknownName> unknown;
  for (const std::string& name : names) {
    // NOVEN_TESTS does not fall under the test prefix, which ends in an underscore, so it is known
    // only through its entry in the table.
    if (!name.starts_with(kPrefix) || name.starts_with(kTestNamePrefix) || IsKnown(name)) continue;
    // The name is copied, so the result does not depend on `names` living on. A name given twice
    // is reported twice.
    unknown.push_back(UnknownName{name, Nearest(name)});
  }
  return unknown;
}

// Wagner-Fischer over one row: row[j] is the distance between the first i
// characters of `a` and the first j of `b`.
std::size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  // The row for no characters of `a`: reaching the first j characters of `b` takes j insertions.
  std::iota(row.begin(), row.end(), std::size_t{0});
  for (std::size_t i = 1; i <= a.size(); ++i) {
    // Keeps the previous row's value at j - 1, which the single row is about to overwrite and the
    // substitution step still needs.
    std::size_t diagonal = row[0];
    // Reaching an empty `b` from i characters takes i deletions.
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      const std::size_t substitute = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
      // The cheapest of deleting a[i - 1], inserting b[j - 1], and substituting, which costs
      // nothing when the two are equal. From "ab" to "b" the row goes from 0 1 to 1 1 and then 2
      // 1, so the distance is 1.
      row[j] = std::min({above + 1, row[j - 1] + 1, substitute});
      diagonal = above;
    }
  }
  // With `a` empty this is the length of `b`, and with `b` empty the length of `a`.
  return row[b.size()];
}

}  // namespace noven
