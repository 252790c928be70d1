// The two routes of the service and the validation of ask requests.
#ifndef NOVEN_HANDLER_H_
#define NOVEN_HANDLER_H_

#include <optional>
#include <string>
#include <string_view>

#include "noven/model.h"
#include "noven/storage.h"
#include "platform/http_server.h"

namespace noven {

// The one server value of the process.
struct PendravaServer {
  Database* DB;

  // POST /api/v1/pendrava/ask
  void HandleAsk(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  // GET /healthz
  void HandleHealthz(platform::http::ResponseWriter& w, platform::http::Request& r) const;
};

// Whether every byte of `s` is an ASCII letter, digit, '-' or '_'.
bool IsSafeName(std::string_view s);

// Fails with the first failing check's message.
platform::Status ValidateAskRequest(const AskRequest& req);

}  // namespace noven

#endif  // NOVEN_HANDLER_H_
