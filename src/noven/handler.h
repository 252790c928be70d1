// The two routes of the service and the validation of ask requests.
#ifndef NOVEN_HANDLER_H_
#define NOVEN_HANDLER_H_

#include <optional>
#include <string>
#include <string_view>

#include "noven/model.h"
#include "noven/storage.h"
#include "platform/http_server.h"
#include "platform/json_reader.h"

namespace noven {

// The one server value of the process.
struct PendravaServer {
  Database* DB;

  // POST /api/v1/pendrava/ask
  void HandleAsk(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  // GET /healthz
  void HandleHealthz(platform::http::ResponseWriter& w, platform::http::Request& r) const;
};

// Binds an ask request's fields to their JSON keys for the decoder.
class AskRequestBinding {
 public:
  explicit AskRequestBinding(AskRequest* req)
      : session_(&req->SessionID),
        question_(&req->Question),
        skill_(&req->Skill),
        object_({{"session_id", &session_}, {"question", &question_}, {"skill", &skill_}}) {}
  AskRequestBinding(const AskRequestBinding&) = delete;
  AskRequestBinding& operator=(const AskRequestBinding&) = delete;

  platform::json::Sink& sink() { return object_; }

 private:
  platform::json::StringSink session_;
  platform::json::StringSink question_;
  platform::json::StringSink skill_;
  platform::json::ObjectSink object_;
};

// Whether every byte of `s` is an ASCII letter, digit, '-' or '_'.
bool IsSafeName(std::string_view s);

// Fails with the first failing check's message.
platform::Status ValidateAskRequest(const AskRequest& req);

}  // namespace noven

#endif  // NOVEN_HANDLER_H_
