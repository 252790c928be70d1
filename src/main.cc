// Start-up of the service: options, the configuration, the data directory,
// the store, the ask service and its routes, then serving until a stop
// signal has drained the server or the listener fails.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>
#include <unistd.h>

#include "noven/ask_service.h"
#include "noven/chat_client.h"
#include "noven/config.h"
#include "noven/database_url.h"
#include "noven/event_log.h"
#include "noven/metered_model.h"
#include "noven/metrics.h"
#include "noven/openai_routes.h"
#include "noven/postgres_store.h"
#include "noven/prompt.h"
#include "noven/readiness.h"
#include "noven/request_log.h"
#include "noven/routes.h"
#include "noven/skill_catalog.h"
#include "noven/sqlite_store.h"
#include "noven/timed_store.h"
#include "platform/access_guard.h"
#include "platform/console.h"
#include "platform/fs.h"
#include "platform/http_client.h"
#include "platform/http/router.h"
#include "platform/http/server.h"
#include "platform/options.h"
#include "platform/service_notify.h"
#include "platform/signals.h"

namespace {

constexpr int kStartupFailed = 1;

// data/ holds learners' conversations: only the service's own user may
// enter it. The database and event log inside keep their usual modes; the
// directory alone keeps everyone else out.
constexpr mode_t kDataDirMode = 0700;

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

// The store the configuration names: SQLite at its path by default, or
// PostgreSQL. Failures are printed as start-up failures.
std::unique_ptr<noven::Store> OpenStore(const noven::Config& config,
                                        const noven::EventLog& events) {
  platform::Result<noven::StoreKind> kind = noven::StoreKindForUrl(config.databaseUrl);
  if (!kind) {
    platform::WriteStdout(kind.error().message());
    return nullptr;
  }
  if (*kind == noven::StoreKind::kPostgres) {
    auto pg = noven::PostgresStore::Open(config.databaseUrl);
    if (!pg) {
      platform::WriteStdout("The database didn't build,detail: " + pg.error().message());
      return nullptr;
    }
    return std::move(*pg);
  }
  auto db = noven::BuildDatabase(config.databasePath,
                                 platform::sqlite::PoolOptions{.wal = config.sqliteWal});
  if (!db) {
    platform::WriteStdout("The database didn't build,detail: " + db.error().message());
    return nullptr;
  }
  // A file whose history table is not ours still opens; it only reads slower.
  if (const auto& problem = (*db)->indexProblem()) {
    (void)events.Append("history_index_missing", {"err", problem->message()});
  }
  return std::move(*db);
}

platform::http::AccessGuard GuardFor(const std::string& token,
                                     const std::vector<std::string>& origins) {
  return platform::http::AccessGuard(platform::http::AccessRules{
      .token = token,
      .allowed_origins = origins,
      .unauthorized_body =
          R"({"status":"error","error_code":"unauthorized","message":"a valid token is needed"})",
      .forbidden_body =
          R"({"status":"error","error_code":"forbidden","message":"this origin may not call the service"})",
  });
}

// Any OpenAI client that can reach an open front door asks the school's
// model at the school's cost, so an operator must hear of it.
void WarnOfOpenFrontDoor(const noven::Config& config) {
  if (!config.apiToken.empty()) return;
  noven::WriteLogLine("WARN",
                      "NOVEN_API_TOKEN is not set; anyone who reaches /v1/chat/completions "
                      "spends the model budget",
                      {});
}

// A manager that asked for notifications (NOTIFY_SOCKET) but cannot be
// told is worth a line: systemd would time the start out or kill the drain.
void NotifyOrWarn(const platform::Status& sent) {
  if (!sent) {
    noven::WriteLogLine("WARN", "the service manager could not be notified",
                        {"err", sent.error().message()});
  }
}

// Says on standard error when an existing data directory lets other users
// in; it is left as it is, since the operator may have reasons.
void WarnIfDataDirIsOpen(const std::string& dir) {
  const std::optional<mode_t> mode = platform::fs::PermissionBits(dir);
  if (!mode || (*mode & 0077) == 0) return;
  char octal[8];
  std::snprintf(octal, sizeof octal, "%04o", static_cast<unsigned>(*mode & 07777));
  noven::WriteLogLine("WARN",
                      "the data directory is open to other users; chmod 700 it to keep "
                      "conversations private",
                      {"path", dir, "mode", std::string(octal)});
}

// "SIGTERM" rather than 15 in the drain's line.
std::string SignalName(int signal) {
  const char* abbrev = ::sigabbrev_np(signal);
  return abbrev != nullptr ? std::string("SIG") + abbrev : std::to_string(signal);
}

// Go's flag parsing, which the command line follows, stops at the first
// argument that is not an option and ignores the rest; a forgotten -addr
// would otherwise serve quietly on the default address.
void WarnOfIgnoredArguments(const std::vector<std::string>& rest) {
  if (rest.empty()) return;
  std::string ignored;
  for (const std::string& arg : rest) ignored += (ignored.empty() ? "" : " ") + arg;
  noven::WriteLogLine("WARN",
                      "arguments after the options are ignored; options come first, and an "
                      "address is given as -addr host:port",
                      {"ignored", ignored});
}

// A misspelt setting is otherwise silently ignored, its default serving in
// its place.
void WarnOfUnknownSettings() {
  for (const noven::UnknownName& unknown : noven::UnknownNamesInEnvironment()) {
    noven::WriteLogLine(
        "WARN",
        "an unknown NOVEN_ variable is ignored; did you mean " + std::string(unknown.nearest) + "?",
        {"name", unknown.name});
  }
}

// Serves until a stop signal has drained the server (exit 0) or the
// listener fails (exit 1).
int Serve(const noven::Config& config, const std::string& addr,
          platform::http::ServerOptions options) {
  platform::WriteStdout("The noven server on " + addr);
  auto server = platform::http::Server::Listen(std::move(options));
  if (!server) {
    platform::WriteStdout("The server didn't listen on " + addr +
                          ",detail: " + server.error().message());
    noven::WriteLogLine("ERROR", "listen failed",
                        {"addr", addr, "err", server.error().message()});
    return kStartupFailed;
  }
  // A second signal ends the process at once, as a signal did before
  // stopping became graceful: 128 + SIGTERM's number.
  auto watch = platform::TerminationWatch::Start(
      [&server, &config](int signal) {
        noven::WriteLogLine("INFO", "drain started",
                            {"signal", SignalName(signal), "drain_seconds",
                             static_cast<std::int64_t>(config.drainTime.count())});
        // The manager learns first, so that it shows the service as
        // stopping for the whole drain instead of as still running.
        NotifyOrWarn(platform::service::NotifyStopping());
        (*server)->Drain(config.drainTime);
      },
      128 + SIGTERM);
  if (!watch) {
    platform::WriteStdout("The server didn't listen on " + addr +
                          ",detail: " + watch.error().message());
    return kStartupFailed;
  }
  // Listening and watching for the stop signal: a manager that waits for
  // readiness may now send traffic and stops.
  NotifyOrWarn(platform::service::NotifyReady());
  noven::WriteLogLine("INFO", "started",
                      {"addr", addr, "port", static_cast<std::int64_t>((*server)->port()),
                       "version", NOVEN_VERSION, "store",
                       config.databaseUrl.empty() ? "sqlite" : "postgres"});
  platform::Error failed = (*server)->Serve();
  watch->reset();
  if ((*server)->drained()) {
    // "server drained", or what the drain had to leave running.
    noven::WriteLogLine("INFO", "drain ended", {"result", failed.message()});
    return 0;
  }
  platform::WriteStdout("The server didn't listen on " + addr + ",detail: " + failed.message());
  noven::WriteLogLine("ERROR", "serving failed", {"addr", addr, "err", failed.message()});
  return kStartupFailed;
}

int Run(const noven::Config& config, const std::string& addr) {
  WarnIfDataDirIsOpen(config.dataDir);
  if (platform::Status made = platform::fs::MakeDirs(config.dataDir, kDataDirMode); !made) {
    platform::WriteStdout("The dir didn't make,detail: " + made.error().message());
    return kStartupFailed;
  }
  const noven::EventLog events(config.eventLogPath);
  noven::ReserveEventLogDescriptor();
  std::unique_ptr<noven::Store> opened = OpenStore(config, events);
  if (!opened) return kStartupFailed;

  noven::Metrics metrics(NOVEN_VERSION);
  // Everything below uses the store through its timing.
  noven::TimedStore store(*opened, metrics);
  metrics.WatchStorePool([&store] { return store.ConnectionUse(); });
  noven::ChatCompletionsClient chat({config.maxAnswerBytes, config.joinRoles, config.streamUsage});
  noven::MeteredModelClient model(chat);
  const noven::PromptFiles prompts(config.promptsDir);
  const noven::AskService asker(
      store, model, prompts, events,
      noven::AskSettings{config.askDeadline, config.defaultSkill,
                         noven::ContextSettings{config.compressInputBytes}, config.maxModelCalls,
                         config.modelSlotWait});
  // Destroyed before the store, after its Close: a store check still
  // running then ends against a closed store, which fails it.
  const noven::Readiness readiness(
      prompts, config.defaultSkill, [&store] { return store.Ping(); }, noven::ReadModelEndpoint,
      noven::DiskRule{config.dataDir, config.minFreeMb});
  noven::WarnAtStartup(readiness);
  const noven::SkillCatalog skills(config.promptsDir);
  const noven::PendravaServer server{&store,  &asker,  &readiness,
                                     &metrics, &skills, &events,
                                     config.keepAliveEvery};
  const platform::http::AccessGuard guard = GuardFor(config.apiToken, config.allowedOrigins);
  // A scraper is no browser: no origin is allowed to read /metrics.
  const platform::http::AccessGuard metricsGuard = GuardFor(config.metricsToken, {});
  const noven::RouteSettings routes{
      .guard = &guard,
      .metricsGuard = config.metricsToken.empty() ? nullptr : &metricsGuard,
      .deleteEnabled = !config.apiToken.empty(),
      .webDir = config.webDir,
      .vendorDir = config.vendorDir};
  platform::http::Router router;
  noven::RegisterRoutes(router, server, routes);
  const noven::FrontDoor door{&asker, &skills, config.defaultSkill};
  const platform::http::AccessGuard doorGuard(
      noven::FrontDoorRules(config.apiToken, config.allowedOrigins));
  noven::RegisterFrontDoor(router, door, &doorGuard);
  WarnOfOpenFrontDoor(config);

  platform::http::ServerOptions options = ServerOptionsFor(config, addr);
  options.handler =
      noven::ObserveRequests([&router](auto& w, auto& r) { router.Serve(w, r); }, &metrics);
  options.never_blocks = [&router](const platform::http::Request& r) {
    return router.NeverBlocks(r);
  };
  options.on_connection = [&metrics](bool starting) {
    starting ? metrics.ConnectionOpened() : metrics.ConnectionClosed();
  };
  options.on_refused = noven::ObserveRefusals(&metrics);

  const int status = Serve(config, addr, std::move(options));
  store.Close();
  noven::WriteLogLine(status == 0 ? "INFO" : "ERROR", "exiting",
                      {"code", static_cast<std::int64_t>(status)});
  return status;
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

  // Before any thread starts, so that every thread inherits the mask and
  // the stop signals reach only the thread that drains the server.
  if (platform::Status blocked = platform::BlockTerminationSignals(); !blocked) {
    WriteStderr("noven: " + blocked.error().message() + "\n");
    return kStartupFailed;
  }
  // A peer that goes away mid-write must cost one connection, not the process.
  std::signal(SIGPIPE, SIG_IGN);
  platform::http::RaiseOpenFilesLimit();
  platform::http::GlobalClientInit();
  WarnOfIgnoredArguments(options.rest());
  WarnOfUnknownSettings();
  platform::Result<noven::Config> config = noven::ConfigFromEnvironment();
  if (!config) {
    WriteStderr("noven: " + config.error().message() + "\n");
    return kStartupFailed;
  }
  if (platform::Status checked = noven::CheckConfig(*config); !checked) {
    WriteStderr("noven: " + checked.error().message() + "\n");
    return kStartupFailed;
  }
  // -addr wins over NOVEN_ADDR, which wins over -addr's default.
  if (!options.Given("addr") && !config->addr.empty()) addr = config->addr;
  return Run(*config, addr);
}
