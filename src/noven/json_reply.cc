/*
 * Writes JSON answers in a fixed order, headers, status, then body; the 405 variant therefore sets
 * Allow before handing over to ReplyJson.
 */
#include "noven/json_reply.h"

#include "noven/ask_wire.h"

namespace noven {

void ReplyJson(platform::http::ResponseWriter& w, unsigned status, std::string_view body) {
  w.SetHeader("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(body);
}

void ReplyJsonNotAllowed(platform::http::ResponseWriter& w, std::string_view allowed) {
  w.SetHeader("Allow", allowed);
  ReplyJson(w, 405, ask_body::kMethodNotAllowed);
}

}  // namespace noven
