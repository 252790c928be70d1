#include "noven/config.h"

#include <string>

namespace noven {

namespace {

// The defaults must pass their own check; a change that breaks the relation
// stops the build rather than the service.
static_assert(Config{}.askDeadline < Config{}.writeTimeout,
              "the ask deadline must end before the write time-out");

}  // namespace

Config DefaultConfig() { return Config{}; }

platform::Status CheckConfig(const Config& config) {
  if (config.askDeadline >= config.writeTimeout) {
    return platform::Fail("the ask deadline (" + std::to_string(config.askDeadline.count()) +
                          " s) must be shorter than the write time-out (" +
                          std::to_string(config.writeTimeout.count()) + " s)");
  }
  return platform::Ok();
}

}  // namespace noven
