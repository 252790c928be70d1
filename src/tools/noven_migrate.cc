// noven-migrate: copies data/noven.db (or -from FILE) into the PostgreSQL
// database named by NOVEN_DATABASE_URL, the variable the service reads, so
// that the password stays out of the command line and the process list.
// Exit status: 0 copied, 1 failed (nothing copied), 2 bad usage.
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "platform/console.h"
#include "platform/options.h"
#include "platform/path.h"
#include "platform/pg_conninfo.h"
#include "tools/migrate.h"

namespace {

constexpr int kFailed = 1;

void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  platform::OptionSet options(argc > 0 ? argv[0] : "noven-migrate");
  std::string from;
  options.String("from", &from, platform::path::Join({"data", "noven.db"}),
                 "the SQLite database to copy");
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string problem;
  const platform::OptionSet::Outcome outcome = options.Parse(args, problem);
  if (outcome != platform::OptionSet::Outcome::kOk) {
    WriteStderr(problem);
    return platform::ExitStatusFor(outcome);
  }

  const char* url = std::getenv("NOVEN_DATABASE_URL");
  if (url == nullptr || !platform::pg::IsPostgresUri(url)) {
    WriteStderr(
        "noven-migrate: set NOVEN_DATABASE_URL to the postgres:// or postgresql:// URI of the "
        "database to copy into\n");
    return kFailed;
  }
  auto copied = noven::migrate::CopySqliteToPostgres(from, url);
  if (!copied) {
    WriteStderr("noven-migrate: " + copied.error().message() + "\n");
    return kFailed;
  }
  platform::WriteStdout("Copied " + std::to_string(copied->messages) + " messages and " +
                        std::to_string(copied->summaries) + " summaries from " + from + " into " +
                        platform::pg::RedactedUri(url) + "\n");
  return 0;
}
