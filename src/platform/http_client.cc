#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace platform::http {
namespace {

// Idle handles kept for their live connections; beyond this many, a
// returned handle is cleaned up instead.
constexpr std::size_t kMaxIdleHandles = 256;
// Ten thousand calls may be in flight at once, so each keeps small buffers.
constexpr long kBufferBytes = 16 * 1024;

// libcurl 7.88 cannot share one connection cache between threads that
// transfer at the same time, so each handle keeps its own and a handle is
// lent to one call at a time. The lock covers only lending and taking back.
class HandlePool {
 public:
  CURL* Take() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        CURL* handle = idle_.back();
        idle_.pop_back();
        return handle;
      }
    }
    return curl_easy_init();
  }

  void Give(CURL* handle) {
    // Drops every option, callback and pointer of the finished call; the
    // handle's connections and DNS cache survive for the next one.
    curl_easy_reset(handle);
    {
      std::lock_guard lock(mu_);
      if (idle_.size() < kMaxIdleHandles) {
        idle_.push_back(handle);
        return;
      }
    }
    curl_easy_cleanup(handle);
  }

 private:
  std::mutex mu_;
  std::vector<CURL*> idle_;
};

HandlePool& Pool() {
  // Never destroyed: a call on another thread may still be returning its
  // handle while the process exits.
  static HandlePool* pool = new HandlePool;
  return *pool;
}

class BorrowedHandle {
 public:
  BorrowedHandle() : handle_(Pool().Take()) {}
  ~BorrowedHandle() {
    if (handle_ != nullptr) Pool().Give(handle_);
  }
  BorrowedHandle(const BorrowedHandle&) = delete;
  BorrowedHandle& operator=(const BorrowedHandle&) = delete;

  CURL* get() const { return handle_; }

 private:
  CURL* handle_;
};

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

// What the callbacks learn while libcurl drives the transfer.
struct Transfer {
  const Context& ctx;
  ResponseHandler& handler;
  CURL* handle;
  bool status_seen = false;
  bool stopped = false;         // the handler asked to stop: not a failure
  bool handler_failed = false;  // the handler threw
  int attempts = 0;             // requests libcurl set out to send
};

// libcurl sends a request again, on a fresh connection, when a reused one
// closes without a response. The peer may well have acted on the first
// copy, and a POST must not reach it twice: the second attempt is refused.
int OnBeforeRequest(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  return ++t.attempts == 1 ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

// Hands the status to the handler once; false when the transfer must stop.
bool DeliverStatus(Transfer& t) {
  t.status_seen = true;
  long status = 0;
  curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
  try {
    if (t.handler.OnStatus(status)) return true;
    t.stopped = true;
  } catch (...) {
    t.handler_failed = true;
  }
  return false;
}

// Called once per header line, for interim 1xx responses too; a blank line
// ends one response's headers.
size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  const std::string_view line(data, bytes);
  if (t.status_seen || (line != "\r\n" && line != "\n")) return bytes;
  long status = 0;
  curl_easy_getinfo(t.handle, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return bytes;
  return DeliverStatus(t) ? bytes : 0;  // anything but `bytes` aborts the transfer
}

size_t OnBodyPiece(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  if (!t.status_seen && !DeliverStatus(t)) return CURL_WRITEFUNC_ERROR;
  try {
    if (t.handler.OnBody(std::string_view(data, bytes))) return bytes;
    t.stopped = true;
  } catch (...) {
    t.handler_failed = true;
  }
  return CURL_WRITEFUNC_ERROR;
}

// libcurl calls this often, and at least once a second while a transfer is
// idle, so a cancellation that is not the deadline still ends it promptly.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx.Done() ? 1 : 0;
}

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

void SetOptions(CURL* h, const ClientRequest& request, const HeaderList& headers, Transfer& t,
                char* error_buffer, std::optional<Context::Clock::duration> remaining) {
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect would replay the credential to another host, or turn the
  // POST into a GET; the 3xx status reaches the caller instead.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
  // Empty: offer every coding this libcurl can undo, and undo it.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kBufferBytes);
  curl_easy_setopt(h, CURLOPT_UPLOAD_BUFFERSIZE, kBufferBytes);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeaderLine);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBodyPiece);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, OnBeforeRequest);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
  if (remaining) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, ToMillisRoundedUp(*remaining));
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ToMillisRoundedUp(*remaining));
  }
}

}  // namespace

void GlobalClientInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::expected<void, PostError> Post(const Context& ctx, const ClientRequest& request,
                                    ResponseHandler& handler) {
  GlobalClientInit();
  if (std::optional<PostError> bad = CheckUrl(request.url)) return std::unexpected(*bad);

  const std::optional<Context::Clock::duration> remaining = ctx.Remaining();
  if (ctx.Done() || (remaining && *remaining <= Context::Clock::duration::zero())) {
    return Failure(PostFailure::kNoResponse, ctx.state() == Context::State::kCanceled
                                                 ? "the call was cancelled before sending"
                                                 : "the deadline passed before sending");
  }

  HeaderList headers;
  if (!SetHeaders(headers, request)) return Failure(PostFailure::kBadRequest, "out of memory");
  BorrowedHandle handle;
  if (handle.get() == nullptr) return Failure(PostFailure::kNoResponse, "no curl handle");

  Transfer transfer{ctx, handler, handle.get()};
  char error_buffer[CURL_ERROR_SIZE] = {};
  SetOptions(handle.get(), request, headers, transfer, error_buffer, remaining);
  const CURLcode code = curl_easy_perform(handle.get());

  if (transfer.stopped) return {};
  if (transfer.handler_failed) {
    return Failure(transfer.status_seen ? PostFailure::kBodyFailed : PostFailure::kNoResponse,
                   "the response handler failed");
  }
  if (code == CURLE_OK) return {};
  if (transfer.attempts > 1) {
    return Failure(PostFailure::kNoResponse, "the connection closed before any response");
  }
  if (code == CURLE_URL_MALFORMAT) {
    return Failure(PostFailure::kBadRequest, DescribeCurlError(code, error_buffer));
  }
  return Failure(transfer.status_seen ? PostFailure::kBodyFailed : PostFailure::kNoResponse,
                 DescribeEnd(ctx, code, error_buffer));
}

}  // namespace platform::http
