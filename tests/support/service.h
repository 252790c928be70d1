// Runs the real service binary as a child process for end-to-end tests:
// its own working directory, environment and arguments, with standard
// output and standard error captured to files.
#ifndef TESTS_SUPPORT_SERVICE_H_
#define TESTS_SUPPORT_SERVICE_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "noven/store.h"

namespace noven_test {

// A loopback port that was free a moment ago.
std::uint16_t FreePort();

// Copies the repository's prompts/ into `dir`.
void InstallSamplePrompts(const std::string& dir);

struct ServiceOptions {
  std::string workdir;
  std::vector<std::string> args;
  // Set (or, with nullopt, removed) on top of this process's environment.
  std::vector<std::pair<std::string, std::optional<std::string>>> env;
};

class Service {
 public:
  // With `open_files_limit`, the child's soft and hard RLIMIT_NOFILE are set
  // to it before exec (the service raises its soft limit to the hard one,
  // so both are set).
  explicit Service(ServiceOptions options,
                   std::optional<std::uint64_t> open_files_limit = std::nullopt);
  ~Service();  // kills the process if it still runs
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  using Env = std::vector<std::pair<std::string, std::optional<std::string>>>;

  // Starts a service on a free port in `workdir` with the model endpoint at
  // `llm_url`, and waits until it answers; the port is then port(). `env`
  // is applied over the model's three variables (nullopt removes one).
  static std::unique_ptr<Service> StartServing(
      const std::string& workdir, const std::string& llm_url,
      std::optional<std::uint64_t> open_files_limit = std::nullopt, const Env& env = {});

  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }

  std::string Stdout() const;
  std::string Stderr() const;
  // Waits until standard output contains `text`.
  bool WaitForStdout(std::string_view text, std::chrono::milliseconds timeout) const;
  // Waits until standard error contains `text`: the request log's line for
  // a request is written only once its handler has returned.
  bool WaitForStderr(std::string_view text, std::chrono::milliseconds timeout) const;
  // Waits until GET /healthz answers 200.
  bool WaitUntilServing(std::chrono::milliseconds timeout);
  // The exit status, or nullopt if the process did not exit in time (or was
  // ended by a signal: then -signal).
  std::optional<int> WaitForExit(std::chrono::milliseconds timeout);
  void Kill(int signal);

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  std::string out_path_;
  std::string err_path_;
  bool reaped_ = false;
  int status_ = 0;
};

// Where the services a test starts keep their store. By default each uses
// SQLite in its working directory. With NOVEN_E2E_STORE=postgres (and the
// test cluster's URL in NOVEN_TEST_DATABASE_URL), StartServing gives each
// working directory a fresh PostgreSQL schema instead, so that the same
// end-to-end tests run on the second store.
bool ServicesUsePostgres();

// The store of the service started in `workdir`, opened anew: for a test to
// check what was stored, whichever store that is.
std::unique_ptr<noven::Store> OpenServiceStore(const std::string& workdir);

// A session's rows as the service in `workdir` stored them; empty when the
// store cannot be read (the test then fails on what it expected).
std::vector<noven::StoredMessage> ServiceHistory(const std::string& workdir,
                                                 const std::string& session);

}  // namespace noven_test

#endif  // TESTS_SUPPORT_SERVICE_H_
