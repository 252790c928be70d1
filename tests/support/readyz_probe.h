// What the end-to-end tests expect of /readyz while the store hangs, on
// either store: each probe answers within 2 s, 503, blaming the store's
// deadline, and readiness returns once the store does.
#ifndef TESTS_SUPPORT_READYZ_PROBE_H_
#define TESTS_SUPPORT_READYZ_PROBE_H_

#include <functional>
#include <optional>

#include "support/raw_http.h"

namespace noven_test {

using ReadyzGet = std::function<std::optional<HttpReply>()>;

// Probes `probes` times in a row through `get`; each must fail fast.
void ExpectReadyzFailsFastOnAHungStore(const ReadyzGet& get, int probes);

// Probes up to `attempts` times until one answers 200.
void ExpectReadyzComesBack(const ReadyzGet& get, int attempts);

}  // namespace noven_test

#endif  // TESTS_SUPPORT_READYZ_PROBE_H_
