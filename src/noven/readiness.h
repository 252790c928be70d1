// Whether the service can answer asks now, as GET /readyz reports it, and
// the start-up warnings drawn from the same checks. Unlike /healthz ("the
// process serves"), readiness looks at what an ask needs:
// - "prompts": the default skill's prompt files can all be read;
// - "store":   the store answers a trivial query within the store deadline;
// - "model":   the model's URL is an http(s) URL and its key is set and not
//              only white space (a local endpoint that wants no key still
//              needs a placeholder), both read as every call reads them;
// - "disk":    the data directory's file system has the free space asked
//              for (checked only when a DiskRule names a directory).
// Every check runs on every call; none is cached, so readiness follows the
// files and the store as they change. The store alone may hang (a lock, a
// server that stopped answering), so it runs under a deadline, on a thread
// of its own (bounded_check.h): /readyz answers within about that deadline
// whatever the store does. A deadline rather than a result refreshed in the
// background, so that every answer is fresh and nothing runs while nobody
// asks. Thread-safe: Check may run on many request threads at once.
#ifndef NOVEN_READINESS_H_
#define NOVEN_READINESS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "noven/bounded_check.h"
#include "noven/chat_client.h"
#include "noven/prompt.h"
#include "platform/error.h"

namespace noven {

struct CheckResult {
  std::string name;
  // Empty when the check passed. Otherwise what fails, in words anyone who
  // reaches /readyz may read: never a path, a host or a driver's text.
  std::string problem;
  // The cause in full, for the request log; empty when the check passed.
  std::string detail;
};

struct ReadinessReport {
  std::vector<CheckResult> checks;  // prompts, store, model, then disk, in that order

  bool ready() const;
  // {"status":"ready"|"not ready","failing":[names],"checks":{name:"ok"|problem}}
  std::string Body() const;
  // "name: detail" for each failing check, joined by "; ".
  std::string Causes() const;
};

// The least free space the data directory's file system must keep.
struct DiskRule {
  std::string dir;  // empty: not checked
  std::uint64_t minFreeMb = 0;
};

// How long /readyz waits for the store: under a second with the other
// checks, which read a few small files.
inline constexpr std::chrono::milliseconds DefaultStoreDeadline{800};

class Readiness {
 public:
  using StoreCheck = std::function<platform::Status()>;
  using EndpointSource = std::function<ModelEndpoint()>;

  Readiness(const PromptSource& prompts, std::string defaultSkill, StoreCheck store,
            EndpointSource endpoint = ReadModelEndpoint, DiskRule disk = {},
            std::chrono::milliseconds storeDeadline = DefaultStoreDeadline);

  ReadinessReport Check() const;

  CheckResult CheckPrompts() const;
  CheckResult CheckStore() const;
  CheckResult CheckModel() const;
  CheckResult CheckDisk() const;

  // The model's URL or key is missing (rather than set to something that
  // cannot be used).
  bool ModelSettingsMissing() const;

 private:
  const PromptSource& prompts_;
  std::string defaultSkill_;
  std::unique_ptr<BoundedCheck> store_;  // null without a store check
  EndpointSource endpoint_;
  DiskRule disk_;
};

// Writes one warning line to standard error for each of the prompts and
// model checks that fails. The service starts all the same: the files and
// the environment may be put right before the first ask.
void WarnAtStartup(const Readiness& readiness);

}  // namespace noven

#endif  // NOVEN_READINESS_H_
