// Why an endpoint refused a call, in a form fit for the request log: the
// provider's own message, short, on one line, with nothing of the key.
#ifndef NOVEN_UPSTREAM_REFUSAL_H_
#define NOVEN_UPSTREAM_REFUSAL_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace noven {

// The longest reason that reaches a log line.
inline constexpr std::size_t kRefusalReasonBytes = 200;

// A refused call as the operator sees it.
struct UpstreamRefusal {
  long status = 0;     // the HTTP status the endpoint answered
  std::string reason;  // RefusalReason of its body
  std::string roles;   // the request's RoleSequence
};

// The message in a refused reply's body: error.message, error (a string),
// message or detail, whichever the body has first in that order, or else
// the body's text. Control characters become spaces, so the reason is one
// line; it is cut to kRefusalReasonBytes at a UTF-8 boundary. Providers
// echo part of a wrong key, so every run of 6 or more characters that also
// occurs in `key` is masked with '*'.
std::string RefusalReason(std::string_view body, std::string_view key);

// Masks with '*' every run of `text` of at least `shortest` characters that
// also occurs in `secret`.
std::string MaskSecretRuns(std::string_view text, std::string_view secret,
                           std::size_t shortest = 6);

}  // namespace noven

#endif  // NOVEN_UPSTREAM_REFUSAL_H_
