// An HTTP client over libcurl for one request at a time per call, safe to
// call from many threads. Idle curl handles are pooled so that connections
// to an endpoint are reused across calls; a handle is used by one thread at
// a time. HTTPS uses the system's CA store; proxies named by the usual
// environment variables are honoured; compressed responses are accepted.
#ifndef PLATFORM_HTTP_CLIENT_H_
#define PLATFORM_HTTP_CLIENT_H_

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cancellation.h"
#include "platform/error.h"

namespace platform::http {

// Call once at program start, before any thread is started.
void GlobalClientInit();

struct ClientRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // replace curl's own
  std::string body;                                          // sent with its length declared
};

// Receives the response as it arrives. OnStatus is called once the status
// line and headers are in; OnBody with each piece of the body and returns
// false to stop reading.
class ResponseHandler {
 public:
  virtual ~ResponseHandler() = default;
  // Returns false to stop without reading the body.
  virtual bool OnStatus(long status) = 0;
  virtual bool OnBody(std::string_view chunk) = 0;
};

// How a Post ended, when it did not end normally.
enum class PostFailure {
  kBadRequest,  // the URL could not be used to make a request
  kNoResponse,  // no status arrived: transport, TLS, deadline, cancellation
  kBodyFailed,  // the status arrived, reading the body then failed
};

struct PostError {
  PostFailure failure;
  std::string text;  // the cause, free of credentials
};

// POSTs `request` under `ctx`: the deadline and cancellation bound the
// whole exchange. Returns normally when the handler stopped the transfer
// or the body ended.
std::expected<void, PostError> Post(const Context& ctx, const ClientRequest& request,
                                    ResponseHandler& handler);

}  // namespace platform::http

#endif  // PLATFORM_HTTP_CLIENT_H_
