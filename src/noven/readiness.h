// Whether the service can answer asks now, as GET /readyz reports it, and
// the start-up warnings drawn from the same checks. Unlike /healthz ("the
// process serves"), readiness looks at what an ask needs:
// - "prompts": the default skill's prompt files can all be read;
// - "store":   the store answers a trivial query;
// - "model":   the model's URL and key are both set (a local endpoint that
//              wants no key still needs a placeholder).
// Every check runs on every call; none is cached, so readiness follows the
// files and the store as they change.
#ifndef NOVEN_READINESS_H_
#define NOVEN_READINESS_H_

#include <functional>
#include <string>
#include <vector>

#include "noven/chat_client.h"
#include "noven/prompt.h"
#include "platform/error.h"

namespace noven {

struct CheckResult {
  std::string name;
  std::string problem;  // empty when the check passed
};

struct ReadinessReport {
  std::vector<CheckResult> checks;  // prompts, store, model, in that order

  bool ready() const;
  // {"status":"ready"|"not ready","failing":[names],"checks":{name:"ok"|problem}}
  std::string Body() const;
};

class Readiness {
 public:
  using StoreCheck = std::function<platform::Status()>;
  using EndpointSource = std::function<ModelEndpoint()>;

  Readiness(const PromptSource& prompts, std::string defaultSkill, StoreCheck store,
            EndpointSource endpoint = ReadModelEndpoint)
      : prompts_(prompts),
        defaultSkill_(std::move(defaultSkill)),
        store_(std::move(store)),
        endpoint_(std::move(endpoint)) {}

  ReadinessReport Check() const;

  platform::Status CheckPrompts() const;
  platform::Status CheckStore() const;
  platform::Status CheckModel() const;

 private:
  const PromptSource& prompts_;
  std::string defaultSkill_;
  StoreCheck store_;
  EndpointSource endpoint_;
};

// Writes one warning line to standard error for each of the prompts and
// model checks that fails. The service starts all the same: the files and
// the environment may be put right before the first ask.
void WarnAtStartup(const Readiness& readiness);

}  // namespace noven

#endif  // NOVEN_READINESS_H_
