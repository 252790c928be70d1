// The OpenAI-compatible front door: POST /v1/chat/completions and
// GET /v1/models, so that chat clients, SDKs and chat UIs can use the
// service as if it were a model. Each ask runs through the one AskService,
// as the service's own routes do: the session's history comes from the
// store and the tutoring prompt from the prompt files, whatever history
// the client sends.
#ifndef NOVEN_OPENAI_ROUTES_H_
#define NOVEN_OPENAI_ROUTES_H_

#include <string>
#include <vector>

#include "noven/ask_service.h"
#include "noven/skill_catalog.h"
#include "platform/access_guard.h"
#include "platform/http/router.h"

namespace noven {

// The front door's server value, made at start-up and never changed; it
// holds no state between requests, so its handlers run on many request
// threads at once.
struct FrontDoor {
  const AskService* Asker = nullptr;
  const SkillCatalog* Skills = nullptr;
  // The skill the model "noven" stands for; its file dates that model.
  std::string DefaultSkill;

  // POST /v1/chat/completions, whole or streamed ("stream": true).
  void HandleChatCompletions(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  // GET /v1/models
  void HandleModels(platform::http::ResponseWriter& w, platform::http::Request& r) const;
};

// The guard's rules for the front door: the service's token and origins,
// refusals as the protocol's error objects, and the session header
// allowed in preflights.
platform::http::AccessRules FrontDoorRules(std::string token, std::vector<std::string> origins);

// Registers both routes on `router` behind `guard` (nullptr: open).
void RegisterFrontDoor(platform::http::Router& router, const FrontDoor& door,
                       const platform::http::AccessGuard* guard);

}  // namespace noven

#endif  // NOVEN_OPENAI_ROUTES_H_
