#include "noven/readiness.h"

#include "noven/chat_client.h"
#include "noven/request_log.h"
#include "platform/json_writer.h"

namespace noven {

namespace {

CheckResult Named(std::string name, const platform::Status& status) {
  return CheckResult{std::move(name), status ? std::string() : status.error().message()};
}

}  // namespace

bool ReadinessReport::ready() const {
  for (const CheckResult& check : checks) {
    if (!check.problem.empty()) return false;
  }
  return true;
}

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

platform::Status Readiness::CheckPrompts() const {
  platform::Result<std::string> prompt = prompts_.SystemPrompt(defaultSkill_);
  if (!prompt) return std::unexpected(prompt.error());
  return platform::Ok();
}

platform::Status Readiness::CheckStore() const {
  if (!store_) return platform::Fail("no store check is configured");
  return store_();
}

platform::Status Readiness::CheckModel() const {
  const ModelEndpoint endpoint = endpoint_();
  std::string missing;
  if (endpoint.url.empty()) missing = "Secret_Token_Url";
  if (endpoint.key.empty())
    missing += missing.empty() ? "Secret_Token_Key" : " and Secret_Token_Key";
  if (missing.empty()) return platform::Ok();
  return platform::Fail(missing + (missing.find(" and ") == std::string::npos ? " is" : " are") +
                        " not set");
}

ReadinessReport Readiness::Check() const {
  return ReadinessReport{{Named("prompts", CheckPrompts()), Named("store", CheckStore()),
                          Named("model", CheckModel())}};
}

void WarnAtStartup(const Readiness& readiness) {
  if (platform::Status prompts = readiness.CheckPrompts(); !prompts) {
    WriteLogLine("WARN", "prompt files cannot be read; asks will fail until they can",
                 {"err", prompts.error().message()});
  }
  platform::Status model = readiness.CheckModel();
  // Hosted APIs refuse an empty model name; local servers that serve one
  // model take it. Which one this is cannot be told from here.
  if (model && ReadModelEndpoint().model.empty()) {
    WriteLogLine("WARN",
                 "Secret_Token_Model is empty; hosted APIs refuse a request without a model name",
                 {});
  }
  if (!model) {
    WriteLogLine(
        "WARN",
        "model settings are missing; every ask will fail until the service is restarted with them",
        {"err", model.error().message()});
  }
}

}  // namespace noven
