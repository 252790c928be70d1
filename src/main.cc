// Start-up of the service: options, the data directory, the database, the
// routes, then serving until the listener fails.
#include <csignal>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "noven/handler.h"
#include "noven/storage.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/http_client.h"
#include "platform/http_server.h"
#include "platform/options.h"
#include "platform/path.h"

namespace {

constexpr int kStartupFailed = 1;

// Writes the usage or the problem to standard error.
void WriteStderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

int Run(const std::string& addr) {
  if (platform::Status made = platform::fs::MakeDirs("data", 0755); !made) {
    platform::WriteStdout("The dir didn't make,detail: " + made.error().message());
    return kStartupFailed;
  }

  auto db = noven::BuildDatabase(platform::path::Join({"data", "noven.db"}));
  if (!db) {
    platform::WriteStdout("The database didn't build,detail: " + db.error().message());
    return kStartupFailed;
  }

  const noven::PendravaServer server{db->get()};
  platform::http::Router router;
  router.Handle("/api/v1/pendrava/ask", [&server](auto& w, auto& r) { server.HandleAsk(w, r); });
  router.Handle("/healthz", [&server](auto& w, auto& r) { server.HandleHealthz(w, r); });

  platform::http::ServerOptions options;
  options.address = addr;
  options.handler = [&router](auto& w, auto& r) { router.Serve(w, r); };
  options.read_timeout = std::chrono::seconds(10);
  options.write_timeout = std::chrono::seconds(130);
  options.idle_timeout = std::chrono::seconds(60);

  platform::WriteStdout("The noven server on " + addr);
  platform::Error failed = platform::http::ListenAndServe(std::move(options));
  platform::WriteStdout("The server didn't listen on " + addr + ",detail: " + failed.message());
  (*db)->Close();
  return kStartupFailed;
}

}  // namespace

int main(int argc, char** argv) {
  platform::OptionSet options(argc > 0 ? argv[0] : "noven");
  std::string addr;
  options.String("addr", &addr, "0.0.0.0:8083", "地址");

  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string problem;
  platform::OptionSet::Outcome outcome = options.Parse(args, problem);
  if (outcome != platform::OptionSet::Outcome::kOk) {
    WriteStderr(problem);
    return platform::ExitStatusFor(outcome);
  }

  // A peer that goes away mid-write must cost one connection, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  platform::http::RaiseOpenFilesLimit();
  platform::http::GlobalClientInit();
  return Run(addr);
}
