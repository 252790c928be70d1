// The JSON answers the session and skills routes share. Stateless.
#ifndef NOVEN_JSON_REPLY_H_
#define NOVEN_JSON_REPLY_H_

#include <string_view>

#include "platform/http/message.h"

namespace noven {

// Writes `body` with `status` as application/json.
void ReplyJson(platform::http::ResponseWriter& w, unsigned status, std::string_view body);

// 405 naming the methods the route answers in Allow (RFC 9110 asks for it).
void ReplyJsonNotAllowed(platform::http::ResponseWriter& w, std::string_view allowed);

}  // namespace noven

#endif  // NOVEN_JSON_REPLY_H_
