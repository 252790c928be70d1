#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/curl_driver.h"
#include "platform/http_transfer.h"
#include "platform/may_block.h"

namespace platform::http {
namespace {

// Ten thousand calls may be in flight at once, so each keeps small buffers:
// libcurl's smallest of each. A reply is read in more pieces, and a chat
// reply is a few of them; at 16 KiB the receive buffer cost about 3 KiB
// more per call in flight.
constexpr long kReceiveBufferBytes = 1024;
constexpr long kUploadBufferBytes = 16 * 1024;

std::unexpected<PostError> Failure(PostFailure failure, std::string text) {
  return std::unexpected(PostError{failure, std::move(text)});
}

// Rejects what libcurl would otherwise patch up: a URL without a scheme
// would be guessed to be http.
std::optional<PostError> CheckUrl(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed) return PostError{PostFailure::kNoResponse, "out of memory"};
  const CURLUcode rc =
      curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_OK) return std::nullopt;
  if (rc == CURLUE_BAD_SCHEME) {
    return PostError{PostFailure::kNoResponse, "unsupported protocol: the URL names no scheme"};
  }
  return PostError{PostFailure::kBadRequest, std::string("bad URL: ") + curl_url_strerror(rc)};
}

// Never echoes the URL, whose user name and password would come with it;
// libcurl's own detail names at most the host and port.
std::string DescribeCurlError(CURLcode code, const char* detail) {
  std::string text = detail[0] != '\0' ? detail : curl_easy_strerror(code);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

std::string DescribeEnd(const Context& ctx, CURLcode code, const char* detail) {
  const std::string cause = DescribeCurlError(code, detail);
  if (ctx.DeadlineExceeded()) return "the deadline passed (" + cause + ")";
  if (ctx.Done()) return "the call was cancelled (" + cause + ")";
  return cause;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool Add(const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) return false;
    list = grown;
    return true;
  }
};

bool SetHeaders(HeaderList& headers, const ClientRequest& request) {
  for (const auto& [name, value] : request.headers) {
    // "Name:" would tell libcurl to drop the header; "Name;" sends it empty.
    if (!headers.Add(value.empty() ? name + ";" : name + ": " + value)) return false;
  }
  // Without this libcurl sends "Expect: 100-continue" for large bodies and
  // waits for an answer that many servers never give.
  return headers.Add("Expect:");
}

long ToMillisRoundedUp(Context::Clock::duration d) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<long>(std::clamp<decltype(ms)>(ms, 1, LONG_MAX));
}

void SetOptions(CURL* h, const ClientRequest& request,
                std::optional<Context::Clock::duration> remaining) {
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect would replay the credential to another host, or turn the
  // POST into a GET; the 3xx status reaches the caller instead.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  // Empty: offer every coding this libcurl can undo, and undo it.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kReceiveBufferBytes);
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kUploadBufferBytes);
  if (remaining) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ToMillisRoundedUp(*remaining));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ToMillisRoundedUp(*remaining));
  }
}

// What the finished transfer says about how the exchange went.
std::expected<void, PostError> Conclude(const Context& ctx, const Transfer::Outcome& o) {
  if (o.stopped) return {};
  if (o.handler_failed) {
    return Failure(o.status_arrived ? PostFailure::kBodyFailed : PostFailure::kNoResponse,
                   "the response handler failed");
  }
  if (o.code == CURLE_OK) return {};
  if (o.replay_refused) {
    return Failure(PostFailure::kNoResponse, "the connection closed before any response");
  }
  if (o.code == CURLE_URL_MALFORMAT) {
    return Failure(PostFailure::kBadRequest, DescribeCurlError(o.code, o.detail.c_str()));
  }
  return Failure(o.status_arrived ? PostFailure::kBodyFailed : PostFailure::kNoResponse,
                 DescribeEnd(ctx, o.code, o.detail.c_str()));
}

}  // namespace

void GlobalClientInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // The driver thread lives as long as the process; started here, it is
    // there from the start rather than appearing with the first call. If
    // it cannot start now, the first call tries again.
    CurlDriver::Get();
  });
}

std::expected<void, PostError> Post(const Context& ctx, const ClientRequest& request,
                                    ResponseHandler& handler) {
  ExpectMayBlock("an outgoing HTTP call");
  GlobalClientInit();
  if (std::optional<PostError> bad = CheckUrl(request.url)) return std::unexpected(*bad);

  const std::optional<Context::Clock::duration> remaining = ctx.Remaining();
  if (ctx.Done() || (remaining && *remaining <= Context::Clock::duration::zero())) {
    return Failure(PostFailure::kNoResponse, ctx.state() == Context::State::kCanceled
                                                 ? "the call was cancelled before sending"
                                                 : "the deadline passed before sending");
  }

  CurlDriver* driver = CurlDriver::Get();
  if (driver == nullptr) {
    return Failure(PostFailure::kNoResponse, "the transfer thread could not be started");
  }
  HeaderList headers;
  if (!SetHeaders(headers, request)) return Failure(PostFailure::kBadRequest, "out of memory");
  CURL* easy = curl_easy_init();
  if (easy == nullptr) return Failure(PostFailure::kNoResponse, "no curl handle");
  SetOptions(easy, request, remaining);

  auto transfer = std::make_shared<Transfer>(ctx, easy, std::exchange(headers.list, nullptr));
  transfer->AttachCallbacks();
  driver->Start(transfer);
  transfer->Relay(transfer, handler, *driver);
  return Conclude(ctx, transfer->outcome());
}

}  // namespace platform::http
