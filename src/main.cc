// Start-up of the service: options, the configuration, the data directory,
// the store, the ask service and its routes, then serving until the
// listener fails.
#include <csignal>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "noven/ask_service.h"
#include "noven/chat_client.h"
#include "noven/config.h"
#include "noven/event_log.h"
#include "noven/metered_model.h"
#include "noven/metrics.h"
#include "noven/prompt.h"
#include "noven/readiness.h"
#include "noven/request_log.h"
#include "noven/routes.h"
#include "noven/sqlite_store.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/http_client.h"
#include "platform/http_server.h"
#include "platform/options.h"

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

platform::http::ServerOptions ServerOptionsFor(const noven::Config& config,
                                               const std::string& addr) {
  platform::http::ServerOptions options;
  options.address = addr;
  options.read_timeout = config.readTimeout;
  options.write_timeout = config.writeTimeout;
  options.idle_timeout = config.idleTimeout;
  return options;
}

int Run(const noven::Config& config, const std::string& addr) {
  if (platform::Status made = platform::fs::MakeDirs(config.dataDir, 0755); !made) {
    platform::WriteStdout("The dir didn't make,detail: " + made.error().message());
    return kStartupFailed;
  }

  auto db = noven::BuildDatabase(config.databasePath);
  if (!db) {
    platform::WriteStdout("The database didn't build,detail: " + db.error().message());
    return kStartupFailed;
  }
  noven::Store& store = **db;

  noven::Metrics metrics;
  noven::ChatCompletionsClient chat(config.maxAnswerBytes);
  noven::MeteredModelClient model(chat);
  const noven::PromptFiles prompts(config.promptsDir);
  const noven::EventLog events(config.eventLogPath);
  const noven::AskService asker(store, model, prompts, events,
                                noven::AskSettings{config.askDeadline, config.defaultSkill});
  const noven::Readiness readiness(prompts, config.defaultSkill, [&store] { return store.Ping(); });
  noven::WarnAtStartup(readiness);
  const noven::PendravaServer server{&store, &asker, &readiness, &metrics};
  platform::http::Router router;
  noven::RegisterRoutes(router, server);

  platform::http::ServerOptions options = ServerOptionsFor(config, addr);
  options.handler =
      noven::ObserveRequests([&router](auto& w, auto& r) { router.Serve(w, r); }, &metrics);

  platform::WriteStdout("The noven server on " + addr);
  platform::Error failed = platform::http::ListenAndServe(std::move(options));
  platform::WriteStdout("The server didn't listen on " + addr + ",detail: " + failed.message());
  store.Close();
  return kStartupFailed;
}

}  // namespace

int main(int argc, char** argv) {
  platform::OptionSet options(argc > 0 ? argv[0] : "noven");
  std::string addr;
  options.String("addr", &addr, "0.0.0.0:8083", "地址");
  bool version = false;
  options.Bool("version", &version, "打印版本号并退出");

  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string problem;
  platform::OptionSet::Outcome outcome = options.Parse(args, problem);
  if (outcome != platform::OptionSet::Outcome::kOk) {
    WriteStderr(problem);
    return platform::ExitStatusFor(outcome);
  }
  if (version) {
    platform::WriteStdout("noven " NOVEN_VERSION "\n");
    return 0;
  }

  // A peer that goes away mid-write must cost one connection, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  platform::http::RaiseOpenFilesLimit();
  platform::http::GlobalClientInit();
  platform::Result<noven::Config> config = noven::ConfigFromEnvironment();
  if (!config) {
    WriteStderr("noven: " + config.error().message() + "\n");
    return kStartupFailed;
  }
  if (platform::Status checked = noven::CheckConfig(*config); !checked) {
    WriteStderr("noven: " + checked.error().message() + "\n");
    return kStartupFailed;
  }
  return Run(*config, addr);
}
