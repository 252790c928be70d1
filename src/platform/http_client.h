// An HTTP client over libcurl for one request at a time per call, safe to
// call from many threads. Every call's transfer is driven by one shared
// thread (curl_driver.h) while the calling thread waits for it and runs the
// response handler, so a call in flight holds one descriptor, its
// connection. Idle connections are kept so that an endpoint's connections
// are reused across calls, and a request is never sent twice. Redirects are
// not followed; only http and https are spoken. HTTPS uses the system's CA
// store; proxies named by the usual environment variables are honoured;
// compressed responses are accepted.
#ifndef PLATFORM_HTTP_CLIENT_H_
#define PLATFORM_HTTP_CLIENT_H_

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cancellation.h"
#include "platform/error.h"

namespace platform::http {

// Call once at program start, before any thread is started. Also starts
// the thread that drives every call's transfer.
void GlobalClientInit();

struct ClientRequest {
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // replace curl's own
  std::string body;                                          // sent with its length declared
};

// Receives the response as it arrives, on the thread that called Post.
// Once the final response's head is in, OnHeader is called for each of its
// header lines in the order received, then OnStatus once; then OnBody with
// each piece of the body. Interim (1xx) responses and trailers are not
// passed on. While a handler runs, at most a few pieces more are read for it.
class ResponseHandler {
 public:
  virtual ~ResponseHandler() = default;
  // A header of the final response: the name as sent, the value without
  // surrounding whitespace, a folded value joined with single spaces.
  virtual void OnHeader(std::string_view /*name*/, std::string_view /*value*/) {}
  // Returns false to stop without reading the body.
  virtual bool OnStatus(long status) = 0;
  virtual bool OnBody(std::string_view chunk) = 0;
  // When the handler wants nothing more of the body after a given time
  // (say, it has what it needs and only waits for the body's end), that
  // time. Once it passes the transfer is stopped as if OnBody had declined.
  // Asked after OnStatus and after each OnBody.
  virtual std::optional<std::chrono::steady_clock::time_point> StopAt() const {
    return std::nullopt;
  }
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
