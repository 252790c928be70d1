// The route that lists the skills a learner can choose for an ask.
#include <string>
#include <string_view>
#include <vector>

#include "noven/ask_wire.h"
#include "noven/json_reply.h"
#include "noven/routes.h"
#include "noven/skill_catalog.h"
#include "platform/json_writer.h"

namespace noven {

namespace {

using platform::http::Request;
using platform::http::ResponseWriter;

constexpr std::string_view kSkillsUnreadable =
    R"({"status":"error","error_code":"internal_error","message":"failed to read the skills"})";

// Ends in a line feed, as the other 200 bodies of the API do.
std::string EncodeSkills(const std::vector<SkillEntry>& skills) {
  platform::json::Writer w;
  w.BeginObject().Key("status").String("ok").Key("skills").BeginArray();
  for (const SkillEntry& s : skills) {
    w.BeginObject().Key("name").String(s.name).Key("title").String(s.title);
    w.Key("summary").String(s.summary).EndObject();
  }
  w.EndArray().EndObject();
  std::string body = w.Take();
  body.push_back('\n');
  return body;
}

}  // namespace

void PendravaServer::HandleSkills(ResponseWriter& w, Request& r) const {
  // HEAD is refused as on the other API routes that read: only the page's
  // own files answer it.
  if (r.method != "GET") {
    return ReplyJsonNotAllowed(w, "GET");
  }
  platform::Result<std::vector<SkillEntry>> skills = Skills->List();
  if (!skills) return ReplyJson(w, 500, kSkillsUnreadable);
  ReplyJson(w, 200, EncodeSkills(*skills));
}

}  // namespace noven
