// Everything the service is told before it serves: where its files live and
// how long each stage of a request may take. Made once by start-up and
// passed down; nothing below start-up spells a path or a time-out itself.
#ifndef NOVEN_CONFIG_H_
#define NOVEN_CONFIG_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "noven/setting_names.h"
#include "platform/error.h"

namespace noven {

// The defaults of the time-outs, apart so that their relations are checked
// when the program is built (config.cc).
inline constexpr std::chrono::seconds DefaultAskDeadline{125};
inline constexpr std::chrono::seconds DefaultWriteTimeout{130};
inline constexpr std::chrono::seconds DefaultDrainTime{130};

// The most a compression sends the model as its input, in bytes: 256 KiB is
// about 64k tokens, which leaves a model with a 128k context room for the
// instructions and its summary. Below the least, the material's header and
// one message's framing would leave too little of any message to condense.
inline constexpr std::size_t DefaultCompressInputBytes = 256 * 1024;
inline constexpr std::size_t MinCompressInputBytes = 1024;
inline constexpr std::size_t MaxCompressInputBytes = 64 << 20;

// How long an ask waits for a model slot when NOVEN_MAX_MODEL_CALLS asks
// are already calling the model, before it is answered "busy".
inline constexpr std::chrono::milliseconds DefaultModelSlotWait{10000};

// A streamed ask says nothing for this long only once: proxies commonly
// drop a response silent for a minute, and a compression can take that.
inline constexpr std::chrono::milliseconds DefaultKeepAliveEvery{15000};

struct Config {
  // The listening address from NOVEN_ADDR; empty when it is not set, and
  // -addr wins over it.
  std::string addr;

  // Files, relative to the working directory.
  std::string dataDir = "data";
  std::string databasePath = "data/noven.db";
  std::string eventLogPath = "data/noven.log";
  std::string promptsDir = "prompts";

  // The skill an ask names when it names none.
  std::string defaultSkill = "code_learn";

  // The model call of an ask, compression included, must end within this.
  std::chrono::seconds askDeadline = DefaultAskDeadline;

  // The HTTP server's time-outs (see platform/http/server.h for what each
  // one bounds).
  std::chrono::seconds readTimeout{10};
  std::chrono::seconds writeTimeout = DefaultWriteTimeout;
  std::chrono::seconds idleTimeout{60};

  // How long a stop signal lets the requests being served run on. Past the
  // ask deadline, so an ask in flight is answered and stored.
  std::chrono::seconds drainTime = DefaultDrainTime;

  // The model's answer may be at most this long (NOVEN_MAX_ANSWER_BYTES).
  std::size_t maxAnswerBytes = 1 << 20;

  // A compression's input may be at most this long
  // (NOVEN_COMPRESS_INPUT_BYTES); see noven/context.h for what is left out.
  std::size_t compressInputBytes = DefaultCompressInputBytes;

  // How many asks may be calling the model at once (NOVEN_MAX_MODEL_CALLS),
  // compression and answer together; 0 sets no cap. An ask past the cap
  // waits modelSlotWait for a slot (NOVEN_TEST_MODEL_SLOT_WAIT_MS, for the
  // tests alone), then is answered "busy".
  std::size_t maxModelCalls = 0;
  std::chrono::milliseconds modelSlotWait = DefaultModelSlotWait;

  // The quiet stretch after which a streamed ask sends a keep-alive comment
  // (NOVEN_TEST_KEEP_ALIVE_MS, for the tests alone).
  std::chrono::milliseconds keepAliveEvery = DefaultKeepAliveEvery;

  // Where the store lives (NOVEN_DATABASE_URL): empty for SQLite at
  // databasePath, else a postgres:// URI. It may hold a password, so it is
  // never printed.
  std::string databaseUrl;

  // SQLite's write-ahead log instead of its rollback journal
  // (NOVEN_SQLITE_WAL=1): an operator's choice for disks whose syncs are
  // slow; the file set then gains -wal and -shm files.
  bool sqliteWal = false;

  // Send the model's messages with user and assistant turns alternating
  // from the first call (NOVEN_JOIN_ROLES=1), for endpoints that refuse
  // anything else; without it the client finds out on the first refusal.
  bool joinRoles = false;

  // Ask streamed model calls for their token usage (NOVEN_STREAM_USAGE=1):
  // it changes the request's bytes, and some servers refuse the field.
  bool streamUsage = false;

  // Who may call (NOVEN_API_TOKEN, NOVEN_ALLOWED_ORIGINS): an optional
  // bearer token, and the web origins whose pages may call from a browser.
  std::string apiToken;
  std::vector<std::string> allowedOrigins;

  // The one credential /metrics takes when set (NOVEN_METRICS_TOKEN), so a
  // scraper needs no learner's token; unset, /metrics takes apiToken.
  std::string metricsToken;

  // /readyz fails while the data directory's file system has less free
  // than this many MiB (NOVEN_MIN_FREE_MB): a save would soon fail.
  std::uint64_t minFreeMb = 64;

  // The learners' page and the browser modules it loads from npm's tree.
  std::string webDir = "web";
  std::string vendorDir = "node_modules";
};

// The configuration a user who sets nothing gets.
Config DefaultConfig();

// The defaults, with what the NOVEN_* environment variables set on top.
// A value that cannot be used fails with a message naming the variable.
// As with every NOVEN_* setting, a variable set to the empty string counts
// as unset.
platform::Result<Config> ConfigFromEnvironment();

// Refuses a bearer token (named `name` in the message) that no client can
// ever send: one that is only white space, or that starts or ends with it,
// since clients and the HTTP layer trim the header. An empty token is no
// token and passes.
platform::Status CheckTokenValue(std::string_view name, std::string_view token);

// The NOVEN_* names in this process's environment that nothing reads.
std::vector<UnknownName> UnknownNamesInEnvironment();

// Refuses a configuration whose parts contradict each other. The write
// time-out runs from the end of the request's headers to the end of the
// response and so covers the whole ask: an ask deadline at or past it
// would let the server drop a connection whose answer is still coming, and
// a learner would get nothing instead of the 504 that says why.
platform::Status CheckConfig(const Config& config);

}  // namespace noven

#endif  // NOVEN_CONFIG_H_
