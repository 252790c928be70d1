#include "platform/http_transfer.h"

#include "platform/curl_driver.h"

namespace platform::http {
namespace {

// Body bytes a transfer may hold for its handler before it is paused: the
// largest piece libcurl hands over. The piece that reaches it is taken
// whole, so at most twice this is held.
constexpr std::size_t kPendingLimit = 16 * 1024;

std::string_view TrimWhitespace(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = s.find_last_not_of(" \t\r\n");
  return s.substr(first, last - first + 1);
}

}  // namespace

Transfer::Transfer(const Context& ctx, CURL* easy, curl_slist* request_headers)
    : ctx_(ctx), easy_(easy), request_headers_(request_headers) {}

Transfer::~Transfer() {
  if (easy_ != nullptr) curl_easy_cleanup(easy_);
  curl_slist_free_all(request_headers_);
}

void Transfer::AttachCallbacks() {
  curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, request_headers_);
  curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_);
  curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, OnHeaderLine);
  curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, OnBodyPiece);
  curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy_, CURLOPT_PREREQFUNCTION, OnBeforeRequest);
  curl_easy_setopt(easy_, CURLOPT_PREREQDATA, this);
}

// libcurl sends a request again, on a fresh connection, when a reused one
// closes without a response. The peer may well have acted on the first
// copy, and a POST must not reach it twice: the second attempt is refused.
int Transfer::OnBeforeRequest(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  return ++t.attempts_ == 1 ? CURL_PREREQFUNC_OK : CURL_PREREQFUNC_ABORT;
}

// Called once per header line, for interim 1xx responses and trailers too.
// Only the final response's head is kept; a blank line ends a head.
size_t Transfer::OnHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  if (t.head_seen_) return bytes;
  const std::string_view line(data, bytes);
  if (line != "\r\n" && line != "\n") {
    t.CollectHeader(line);
    return bytes;
  }
  long status = 0;
  curl_easy_getinfo(t.easy_, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) {
    t.collecting_.clear();
    return bytes;
  }
  std::unique_lock lock(t.mu_);
  t.CompleteHead(lock);
  return bytes;
}

void Transfer::CollectHeader(std::string_view line) {
  if (line.starts_with("HTTP/")) {  // a new response's status line
    collecting_.clear();
    return;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !collecting_.empty()) {
    // A folded continuation of the previous header's value.
    std::string& value = collecting_.back().second;
    const std::string_view more = TrimWhitespace(line);
    if (!more.empty()) value.append(value.empty() ? "" : " ").append(more);
    return;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return;
  collecting_.emplace_back(std::string(TrimWhitespace(line.substr(0, colon))),
                           std::string(TrimWhitespace(line.substr(colon + 1))));
}

// Publishes the head to the asking thread. Called with `lock` held, on the
// blank line after the head or, failing that, with the first body piece.
void Transfer::CompleteHead(std::unique_lock<std::mutex>& lock) {
  head_seen_ = true;
  curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &status_);
  head_ = std::move(collecting_);
  collecting_ = {};
  head_ready_ = true;
  lock.unlock();
  changed_.notify_one();
}

size_t Transfer::OnBodyPiece(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t bytes = size * count;
  std::unique_lock lock(t.mu_);
  if (t.abandoned_) return CURL_WRITEFUNC_ERROR;
  if (!t.head_seen_) {
    t.CompleteHead(lock);
    lock.lock();
    if (t.abandoned_) return CURL_WRITEFUNC_ERROR;
  }
  if (t.pending_.size() >= kPendingLimit) {
    // libcurl keeps the piece and offers it again once resumed.
    t.paused_ = true;
    t.receive_paused_ = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  const bool was_empty = t.pending_.empty();
  t.pending_.append(data, bytes);
  // Pausing here, with the piece taken, leaves libcurl nothing to hold: a
  // piece refused with CURL_WRITEFUNC_PAUSE is copied, and a copy per
  // piece of a long body would churn the heap.
  const bool pause = t.pending_.size() >= kPendingLimit;
  if (pause) t.paused_ = true;
  lock.unlock();
  if (was_empty) t.changed_.notify_one();
  if (pause) {
    t.receive_paused_ = true;
    // Both directions: libcurl 7.88 marks a transfer paused one way only as
    // ready to read at once, reads, and keeps what it read in a copy. The
    // request has long been sent by the time its body arrives.
    curl_easy_pause(t.easy_, CURLPAUSE_ALL);
  }
  return bytes;
}

void Transfer::Unpause() {
  receive_paused_ = false;
  // May hand over what libcurl held, and pause again, before it returns.
  curl_easy_pause(easy_, CURLPAUSE_CONT);
}

void Transfer::End(CURLcode code, const char* detail) {
  easy_ = nullptr;
  {
    std::lock_guard lock(mu_);
    ended_ = true;
    code_ = code;
    detail_ = detail != nullptr ? detail : error_;
  }
  changed_.notify_one();
}

bool Transfer::TellHead(ResponseHandler& handler, const std::vector<Header>& head, long status) {
  try {
    for (const auto& [name, value] : head) handler.OnHeader(name, value);
    if (handler.OnStatus(status)) return true;
    stopped_ = true;
  } catch (...) {
    handler_failed_ = true;
  }
  return false;
}

bool Transfer::TellBody(ResponseHandler& handler, std::string_view chunk) {
  try {
    if (handler.OnBody(chunk)) return true;
    stopped_ = true;
  } catch (...) {
    handler_failed_ = true;
  }
  return false;
}

void Transfer::Abandon(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Transfer>& self,
                       CurlDriver& driver) {
  abandoned_ = true;
  pending_.clear();
  const bool ended = ended_;
  lock.unlock();
  if (!ended) driver.Stop(self);
  lock.lock();
}

void Transfer::Relay(const std::shared_ptr<Transfer>& self, ResponseHandler& handler,
                     CurlDriver& driver) {
  std::string chunk;
  std::unique_lock lock(mu_);
  const auto ready = [&] {
    if (ended_ || abandoned_) return ended_;
    return (head_ready_ && !told_status_) || (told_status_ && !pending_.empty());
  };
  for (;;) {
    // The handler is asked again after each call, so a stop time it sets
    // while reading takes effect at once.
    const std::optional<Context::Clock::time_point> stop_at =
        told_status_ && !abandoned_ ? handler.StopAt() : std::nullopt;
    if (!stop_at) {
      changed_.wait(lock, ready);
    } else if (!changed_.wait_until(lock, *stop_at, ready)) {
      // The handler has all it wants: nothing that comes later is read.
      stopped_ = true;
      Abandon(lock, self, driver);
      continue;
    }
    if (abandoned_) return;
    if (head_ready_ && !told_status_) {
      const std::vector<Header> head = std::move(head_);
      const long status = status_;
      told_status_ = true;
      lock.unlock();
      const bool more = TellHead(handler, head, status);
      lock.lock();
      if (!more) Abandon(lock, self, driver);
      continue;
    }
    if (!pending_.empty()) {
      // The two buffers change places, and so keep their capacity.
      chunk.clear();
      chunk.swap(pending_);
      const bool resume = std::exchange(paused_, false);
      lock.unlock();
      if (resume) driver.Resume(self);
      const bool more = TellBody(handler, chunk);
      lock.lock();
      if (!more) Abandon(lock, self, driver);
      continue;
    }
    return;  // ended, and everything it brought was handed over
  }
}

Transfer::Outcome Transfer::outcome() const {
  std::lock_guard lock(mu_);
  return Outcome{code_,  head_seen_ || head_ready_, stopped_, handler_failed_, attempts_ > 1,
                 detail_};
}

}  // namespace platform::http
