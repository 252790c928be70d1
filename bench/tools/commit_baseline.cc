// The storage floor of one ask: how many question/answer pairs per second
// this machine's SQLite commits when opened exactly as the service opens
// it, through the service's own store functions, with no HTTP, JSON or
// model call around them.
//
//   commit_baseline --db=PATH --seconds=5 --writers=1 --question=... --answer=...
//
// Prints one key=value line.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/tools/flags.h"
#include "noven/sqlite_store.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Tally {
  std::atomic<long long> pairs{0};
  std::atomic<long long> failed{0};
};

// Each pair goes to a session of its own, as the distinct-session load does.
void Write(noven::SqliteStore& db, int writer, Clock::time_point until, const std::string& question,
           const std::string& answer, Tally& tally) {
  for (long long n = 0; Clock::now() < until; ++n) {
    const std::string session = "base-" + std::to_string(writer) + "-" + std::to_string(n);
    const bool ok = db.SaveMessage(session, "user", question).has_value() &&
                    db.SaveMessage(session, "assistant", answer).has_value();
    (ok ? tally.pairs : tally.failed).fetch_add(1, std::memory_order_relaxed);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Flags flags(argc, argv);
  const std::string path = flags.Required("db");
  const double seconds = flags.Double("seconds", 5);
  const int writers = static_cast<int>(flags.Int("writers", 1));
  const std::string question = flags.String("question", "What does a for loop do?");
  const std::string answer = flags.String("answer", "It repeats a block of code.");

  auto db = noven::BuildDatabase(path);
  if (!db) {
    std::fprintf(stderr, "open %s: %s\n", path.c_str(), db.error().message().c_str());
    return 1;
  }

  Tally tally;
  const auto start = Clock::now();
  const auto until =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back(Write, std::ref(**db), w, until, std::cref(question), std::cref(answer),
                         std::ref(tally));
  }
  for (std::thread& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  (*db)->Close();

  std::printf("writers=%d seconds=%.2f pairs=%lld pairs_per_s=%.1f failed=%lld\n", writers, elapsed,
              tally.pairs.load(), static_cast<double>(tally.pairs.load()) / elapsed,
              tally.failed.load());
  // A pair that failed (a lock still held after the busy time-out) is a
  // figure to report, not a failure of the tool.
  return 0;
}
