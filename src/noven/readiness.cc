/*
 * Runs the checks behind readiness and turns their results into a JSON body, a one-line list of
 * causes and start-up warnings. Each check yields a CheckResult whose empty problem means it
 * passed, and the verdict, the body and the warnings all go by that field alone. A failure carries
 * two texts: problem goes into the body, while detail goes into the causes and the warning lines.
 */
#include "noven/readiness.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <system_error>

#include "noven/chat_client.h"
#include "noven/request_log.h"
#include "platform/json_writer.h"
#include "platform/url.h"

namespace noven {

namespace {

CheckResult Passed(std::string name) { return CheckResult{std::move(name), {}, {}}; }

CheckResult Failed(std::string name, std::string problem, std::string detail) {
  return CheckResult{std::move(name), std::move(problem), std::move(detail)};
}

// True for an empty string as well, so KeyProblem tests for empty first to tell a missing key from
// a blank one.
bool OnlyWhiteSpace(const std::string& text) {
  // The cast matters: isspace is undefined for the negative values a plain char above 0x7f may
  // have.
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; });
}

// What is wrong with one model setting; empty when nothing is.
std::string UrlProblem(const std::string& url) {
  if (url.empty()) return "Secret_Token_Url is not set";
  if (!platform::IsHttpUrl(url)) return "Secret_Token_Url is not an http(s) URL";
  return {};
}

std::string KeyProblem(const std::string& key) {
  if (key.empty()) return "Secret_Token_Key is not set";
  if (OnlyWhiteSpace(key)) return "Secret_Token_Key is only white space";
  return {};
}

}  // namespace

// A report without checks counts as ready, since all_of holds over an empty range.
bool ReadinessReport::ready() const {
  return std::all_of(checks.begin(), checks.end(),
                     [](const CheckResult& check) { return check.problem.empty(); });
}

// Check names become keys of one JSON object, so they must be distinct. If only the store fails,
// status is "not ready", failing is ["store"] and the other checks read "ok".
std::string ReadinessReport::Body() const {
  platform::json::Writer w;
  w.BeginObject().Key("status").String(ready() ? "ready" : "not ready");
  w.Key("failing").BeginArray();
  for (const CheckResult& check : checks) {
    if (!check.problem.empty()) w.String(check.name);
  }
  w.EndArray().Key("checks").BeginObject();
  for (const CheckResult& check : checks) {
    w.Key(check.name).String(check.problem.empty() ? "ok" : check.problem);
  }
  return w.EndObject().EndObject().Take();
}

std::string ReadinessReport::Causes() const {
  std::string causes;
  for (const CheckResult& check : checks) {
    if (check.problem.empty()) continue;
    if (!causes.empty()) causes += "; ";
    causes += check.name + ": " + check.detail;
  }
  return causes;
}

// The prompt source is held by reference and must outlive this object. An empty store function
// leaves store_ null, which CheckStore reports as a failure rather than skipping.
Readiness::Readiness(const PromptSource& prompts, std::string defaultSkill, StoreCheck store,
                     EndpointSource endpoint, DiskRule disk,
                     std::chrono::milliseconds storeDeadline)
    : prompts_(prompts),
      defaultSkill_(std::move(defaultSkill)),
      store_(store ? std::make_unique<BoundedCheck>(std::move(store), storeDeadline) : nullptr),
      endpoint_(std::move(endpoint)),
      disk_(std::move(disk)) {}

CheckResult Readiness::CheckPrompts() const {
  platform::Result<std::string> prompt = prompts_.SystemPrompt(defaultSkill_);
  if (prompt) return Passed("prompts");
  return Failed("prompts", "the default skill's prompt files cannot be read",
                prompt.error().message());
}

CheckResult Readiness::CheckStore() const {
  if (!store_)
    return Failed("store", "no store check is configured", "no store check is configured");
  // Two layers: an empty optional means the deadline passed, and the Status inside says how the
  // query went. The optional must be tested before it is dereferenced.
  std::optional<platform::Status> answered = store_->Run();
  if (!answered) {
    const std::string late =
        "the store did not answer within " + std::to_string(store_->deadline().count()) + " ms";
    return Failed("store", late, late);
  }
  if (*answered) return Passed("store");
  return Failed("store", "the store fails a trivial query", answered->error().message());
}

CheckResult Readiness::CheckModel() const {
  const ModelEndpoint endpoint = endpoint_();
  const std::string url = UrlProblem(endpoint.url);
  const std::string key = KeyProblem(endpoint.key);
  if (url.empty() && key.empty()) return Passed("model");
  // Neither value is ever shown: the URL may hold credentials.
  std::string problem = url.empty() ? key : key.empty() ? url : url + "; " + key;
  // With both values empty, one short sentence replaces the joined pair. A non-http URL with an
  // empty key keeps both problems, joined by "; ".
  if (endpoint.url.empty() && endpoint.key.empty()) {
    problem = "Secret_Token_Url and Secret_Token_Key are not set";
  }
  return Failed("model", problem, problem);
}

// A key of only white space counts as present here, though CheckModel fails it.
bool Readiness::ModelSettingsMissing() const {
  const ModelEndpoint endpoint = endpoint_();
  return endpoint.url.empty() || endpoint.key.empty();
}

CheckResult Readiness::CheckDisk() const {
  // The error_code overload reports a missing directory as a failed check instead of throwing.
  std::error_code error;
  const std::filesystem::space_info space = std::filesystem::space(disk_.dir, error);
  if (error) {
    return Failed("disk", "the data directory's free space cannot be read",
                  disk_.dir + ": " + error.message());
  }
  // The shift divides by 1048576 and rounds down: 1073741823 bytes give 1023, which fails a
  // minimum of 1024.
  const std::uintmax_t freeMb = space.available >> 20;
  if (freeMb >= disk_.minFreeMb) return Passed("disk");
  return Failed("disk",
                "less than " + std::to_string(disk_.minFreeMb) + " MB free for the data directory",
                disk_.dir + ": " + std::to_string(freeMb) +
                    " MB free, NOVEN_MIN_FREE_MB=" + std::to_string(disk_.minFreeMb));
}

ReadinessReport Readiness::Check() const {
  // A braced list is evaluated left to right, which keeps the reported order fixed.
  ReadinessReport report{{CheckPrompts(), CheckStore(), CheckModel()}};
  if (!disk_.dir.empty()) report.checks.push_back(CheckDisk());
  return report;
}

// Store and disk are not looked at here.
void WarnAtStartup(const Readiness& readiness) {
  if (CheckResult prompts = readiness.CheckPrompts(); !prompts.problem.empty()) {
    WriteLogLine("WARN", "prompt files cannot be read; asks will fail until they can",
                 {"err", prompts.detail});
  }
  const CheckResult model = readiness.CheckModel();
  // Hosted APIs refuse an empty model name; local servers that serve one
  // model take it. Which one this is cannot be told from here.
  if (model.problem.empty() && ReadModelEndpoint().model.empty()) {
    WriteLogLine("WARN",
                 "Secret_Token_Model is empty; hosted APIs refuse a request without a model name",
                 {});
  }
  if (model.problem.empty()) return;
  WriteLogLine("WARN",
               readiness.ModelSettingsMissing()
                   ? "model settings are missing; every ask will fail until the service is "
                     "restarted with them"
                   : "model settings cannot be used; every ask will fail until the service is "
                     "restarted with usable ones",
               {"err", model.detail});
}

}  // namespace noven
