// The session an OpenAI client's request belongs to. Clients name the
// person or conversation in whatever form they have (an e-mail address, a
// UUID, a chat id); the store takes only session ids of 1-256 letters,
// digits, '-' and '_'. A value that already is such an id is used as it
// is, so a client that can send our own ids reaches the same session as
// the learners' page; any other value is turned into one that stays the
// same for the same value and does not show it in the store or the logs.
#ifndef NOVEN_SESSION_KEY_H_
#define NOVEN_SESSION_KEY_H_

#include <string>
#include <string_view>

#include "platform/error.h"

namespace noven {

// Whether `id` meets the session id rules (1-256 bytes of A-Z a-z 0-9 - _).
bool IsSessionID(std::string_view id);

// `given` itself when IsSessionID(given), else "u-" followed by the first
// 32 hexadecimal digits (lower case) of the SHA-256 of its bytes. Fails
// only when the digest cannot be made (the library could not allocate).
platform::Result<std::string> SessionKeyFor(std::string_view given);

}  // namespace noven

#endif  // NOVEN_SESSION_KEY_H_
