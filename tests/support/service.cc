/*
 * Runs the service binary as a child process and gives tests its output, exit status and stored
 * data. StartServing picks a port, composes arguments and environment, and polls /healthz until
 * the child answers. The constructor forks and sends stdout and stderr to files in the working
 * directory, which the wait functions read again on each poll. Whichever wait collects the child
 * sets reaped_, and the later waits and Kill rely on it. With PostgreSQL chosen, a working
 * directory maps to one schema, so restarts and OpenServiceStore reach the same rows.
 */
#include "support/service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "noven/postgres_store.h"
#include "noven/sqlite_store.h"
#include "support/logfmt_reader.h"
#include "support/pg_test_db.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"

extern char** environ;

namespace noven_test {

namespace fs = std::filesystem;

// Binding to port 0 makes the kernel choose a free port, which getsockname then reports. The
// socket is closed before returning, so the port is not reserved; StartServing draws a new one for
// each attempt.
std::uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

void InstallSamplePrompts(const std::string& dir) {
  fs::copy(fs::path(NOVEN_SOURCE_DIR) / "prompts", fs::path(dir) / "prompts",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

namespace {

// Takes over the parent's environment except for the overridden names. An override without a value
// removes the variable: {"A", nullopt} leaves the child with no A at all, while an empty string
// sets it to empty.
std::vector<std::string> BuildEnvironment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& overrides) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (const auto& [key, value] : overrides) overridden |= key == name;
    if (!overridden) env.push_back(entry);
  }
  for (const auto& [key, value] : overrides) {
    if (value) env.push_back(key + "=" + *value);
  }
  return env;
}

// The pointers reach into `strings`, which must outlive them and stay unchanged. The closing
// nullptr is how execve finds the end of the array.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (std::string& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

Service::Service(ServiceOptions options, std::optional<std::uint64_t> open_files_limit) {
  // Numbers the output files, so a service restarted in the same directory by this test binary
  // does not overwrite the log of the one before.
  static int counter = 0;
  ++counter;
  out_path_ = options.workdir + "/.service-" + std::to_string(counter) + ".out";
  err_path_ = options.workdir + "/.service-" + std::to_string(counter) + ".err";

  // All strings and arrays are built before the fork. The child of a multi-threaded process may
  // not allocate safely, since another thread may have held the heap lock, so it makes only plain
  // system calls until execve.
  std::vector<std::string> argv_strings{NOVEN_BINARY};
  argv_strings.insert(argv_strings.end(), options.args.begin(), options.args.end());
  std::vector<std::string> env_strings = BuildEnvironment(options.env);
  std::vector<char*> argv = Pointers(argv_strings);
  std::vector<char*> envp = Pointers(env_strings);

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Opened before chdir, because a relative workdir makes these paths relative to the parent's
    // directory.
    int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    // The child leaves through _exit, which skips the parent's exit handlers and buffered output.
    // The status tells the step that failed: 126 for chdir, 125 for the limit, 127 for execve.
    if (::chdir(options.workdir.c_str()) != 0) ::_exit(126);
    if (open_files_limit) {
      // Sets soft and hard limit alike, so an unprivileged service cannot raise its own limit back
      // up.
      const rlimit limit{*open_files_limit, *open_files_limit};
      if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(125);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
}

Service::~Service() {
  // Stops a child that is still running with a signal it cannot catch, then collects it so that no
  // zombie stays behind. This comes before the log check, which should see everything the service
  // wrote.
  if (!reaped_) {
    Kill(SIGKILL);
    WaitForExit(std::chrono::seconds(10));
  }
  // Every service a test runs has its log read back, so that over a full
  // run every kind of request line meets a strict reader.
  for (const std::string& problem : CheckServiceLogLines(Stderr())) {
    ADD_FAILURE() << "the service wrote a log line a logfmt reader cannot read, " << problem;
  }
}

namespace {

// The schema of each working directory, kept for the whole test binary:
// a test may restart its service on the same directory and find its rows.
std::mutex schemas_mu;
// Destroying the map at normal program exit destroys each PgSchema, which drops its schema.
std::map<std::string, std::unique_ptr<PgSchema>> schemas;

std::string SchemaFor(const std::string& workdir) {
  // Held while the schema is created, so two threads asking for the same directory cannot each
  // make one.
  std::lock_guard lock(schemas_mu);
  // operator[] inserts a null pointer for a new directory. If creating the schema throws, the
  // entry stays null and the next call tries again.
  std::unique_ptr<PgSchema>& schema = schemas[workdir];
  if (!schema) schema = std::make_unique<PgSchema>(TestDatabaseUrl());
  return schema->url();
}

}  // namespace

// Needs both the store choice and a database URL; with either missing, the tests use SQLite.
bool ServicesUsePostgres() {
  const char* store = std::getenv("NOVEN_E2E_STORE");
  return store != nullptr && std::string_view(store) == "postgres" && !TestDatabaseUrl().empty();
}

// The PostgreSQL URL is the one StartServing passes to the service, so connections opened here
// also carry the schema's application_name.
std::unique_ptr<noven::Store> OpenServiceStore(const std::string& workdir) {
  if (ServicesUsePostgres()) {
    auto store = noven::PostgresStore::Open(SchemaFor(workdir));
    if (!store) throw std::runtime_error("opening the service's store: " + store.error().message());
    return std::move(*store);
  }
  auto store = noven::BuildDatabase(workdir + "/data/noven.db");
  if (!store) throw std::runtime_error("opening the service's store: " + store.error().message());
  return std::move(*store);
}

std::vector<noven::StoredMessage> ServiceHistory(const std::string& workdir,
                                                 const std::string& session) {
  std::unique_ptr<noven::Store> store = OpenServiceStore(workdir);
  auto rows = store->LoadMessagesWithID(session);
  store->Close();
  // A failed load gives an empty list, the same as a session without messages.
  return rows.value_or(std::vector<noven::StoredMessage>{});
}

std::unique_ptr<Service> Service::StartServing(const std::string& workdir,
                                               const std::string& llm_url,
                                               std::optional<std::uint64_t> open_files_limit,
                                               const Env& env) {
  // Each attempt gets a new port and up to about 15 s. One that exits early or never answers is
  // destroyed at the end of its pass, which kills it if needed and checks its log before the next
  // begins.
  for (int attempt = 0; attempt < 5; ++attempt) {
    std::uint16_t port = FreePort();
    ServiceOptions options;
    options.workdir = workdir;
    options.args = {"-addr", "127.0.0.1:" + std::to_string(port)};
    options.env = {{"Secret_Token_Key", "test-key"},
                   {"Secret_Token_Url", llm_url},
                   {"Secret_Token_Model", "test-model"}};
    if (ServicesUsePostgres()) options.env.emplace_back("NOVEN_DATABASE_URL", SchemaFor(workdir));
    for (const auto& [name, value] : env) {
      auto same = [&name](const auto& entry) { return entry.first == name; };
      // Removes the default of the same name first. BuildEnvironment appends each override it is
      // given, so the variable would otherwise appear twice in the child's environment.
      std::erase_if(options.env, same);
      options.env.emplace_back(name, value);
    }
    auto service = std::make_unique<Service>(options, open_files_limit);
    service->port_ = port;
    if (service->WaitUntilServing(std::chrono::seconds(15))) return service;
  }
  throw std::runtime_error("the service did not start serving");
}

std::string Service::Stdout() const { return ReadFile(out_path_); }
std::string Service::Stderr() const { return ReadFile(err_path_); }

namespace {

bool WaitForText(const std::function<std::string()>& read, std::string_view text,
                 std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (read().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Reads once more after the deadline, for text written during the last sleep.
  return read().find(text) != std::string::npos;
}

}  // namespace

bool Service::WaitForStdout(std::string_view text, std::chrono::milliseconds timeout) const {
  return WaitForText([this] { return Stdout(); }, text, timeout);
}

bool Service::WaitForStderr(std::string_view text, std::chrono::milliseconds timeout) const {
  return WaitForText([this] { return Stderr(); }, text, timeout);
}

bool Service::WaitUntilServing(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    // Notices a child that died at startup, so the caller can retry without sitting out the
    // timeout. The status can be collected only once, so reaped_ must be set here for WaitForExit
    // to use the stored status_.
    if (reaped_ || ::waitpid(pid_, &status_, WNOHANG) == pid_) {
      reaped_ = true;
      return false;
    }
    // A single probe may take up to 2 s, so the wait can run past its timeout by about that much.
    auto reply = HttpExchange(port_, BuildRequest("GET", "/healthz"), std::chrono::seconds(2));
    if (reply && reply->status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Gives the exit code, or the negated signal number for a child ended by a signal: SIGKILL reads
// as -9. A nullopt after the timeout leaves the child running, and the call can be repeated. Once
// the child is collected, further calls return the same result at once.
std::optional<int> Service::WaitForExit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!reaped_) {
    pid_t r = ::waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) {
      reaped_ = true;
      break;
    }
    // Tested after waitpid, so even a zero timeout checks the child once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFEXITED(status_)) return WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) return -WTERMSIG(status_);
  return std::nullopt;
}

void Service::Kill(int signal) {
  // After the child is collected the system may give its pid to another process, so no signal is
  // sent then. The pid_ > 0 test matters because kill treats 0 and negative values as groups of
  // processes.
  if (!reaped_ && pid_ > 0) ::kill(pid_, signal);
}

}  // namespace noven_test
