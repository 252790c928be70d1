#include "noven/request_log.h"

#include <unistd.h>

#include <cctype>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <utility>

#include "platform/may_block.h"

namespace noven {

namespace {

using Clock = std::chrono::steady_clock;

// A path or a method is the client's text: a long one is cut so one
// request cannot make a line of a megabyte.
constexpr std::size_t kLoggedTextLimit = 512;

std::string Milliseconds(Seconds took) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", took.count() * 1000.0);
  return text;
}

void WriteStderrNow(std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n <= 0) return;  // a lost log line must not cost the response
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Lines written on an event loop are handed to a thread of their own: a
// write to a full pipe or journal socket would stall every connection of
// the loop. Past kQueuedLines waiting, lines are dropped rather than held.
class LineQueue {
 public:
  static LineQueue& Get() {
    // Never destroyed: loops may still log while the process exits.
    static LineQueue* queue = new LineQueue();
    return *queue;
  }
  void Push(std::string line) {
    {
      std::lock_guard lock(mu_);
      if (lines_.size() >= kQueuedLines) return;
      lines_.push_back(std::move(line));
    }
    ready_.notify_one();
  }

 private:
  static constexpr std::size_t kQueuedLines = 10000;
  LineQueue() {
    std::thread([this] { Run(); }).detach();
  }
  void Run() {
    std::unique_lock lock(mu_);
    for (;;) {
      ready_.wait(lock, [this] { return !lines_.empty(); });
      std::string line = std::move(lines_.front());
      lines_.pop_front();
      lock.unlock();
      WriteStderrNow(line);
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<std::string> lines_;
};

void WriteStderr(std::string line) {
  if (platform::OnEventLoop()) {
    LineQueue::Get().Push(std::move(line));
  } else {
    WriteStderrNow(line);
  }
}

std::string LineStart(std::chrono::system_clock::time_point now, std::string_view level,
                      std::string_view msg) {
  std::string line = "time=";
  // UTC, unlike the event log's local time: request lines are read beside
  // other hosts' logs, and a journal shows its own local time anyway.
  line += platform::kv::FormatUtcTimestamp(now);
  line += " level=";
  line += level;
  line += " msg=";
  platform::kv::AppendText(line, msg);
  return line;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

bool IsUsableRequestId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// 16 hex digits from a generator of the thread's own, seeded once: ids
// need to be distinct, not secret. Written digit by digit: snprintf cost
// a /healthz request more than the rest of its id.
std::string NewRequestId() {
  thread_local std::mt19937_64 random{std::random_device{}()};
  static constexpr char kHex[] = "0123456789abcdef";
  std::uint64_t bits = random();
  std::string id(16, '0');
  for (std::size_t i = id.size(); i-- > 0; bits >>= 4) id[i] = kHex[bits & 0xF];
  return id;
}

}  // namespace

unsigned RecordedStatus(unsigned written, const RequestNotes& notes) {
  if (notes.clientGone) return ClientGoneStatus;
  return notes.streamFailure != 0 ? notes.streamFailure : written;
}

std::size_t BodyBytesSent(const platform::http::Request& r,
                          const platform::http::ResponseWriter& w) {
  if (w.streaming()) return w.streamed_bytes();
  // The server sends a HEAD answer's length, never its bytes.
  return r.method == "HEAD" ? 0 : w.body().size();
}

bool ShouldLogRequest(std::string_view path, unsigned status) {
  const bool probe = path == "/healthz" || path == "/readyz";
  return !probe || status != 200;
}

std::string FormatRequestLine(std::chrono::system_clock::time_point now,
                              const RequestLogEntry& entry) {
  static const RequestNotes kNone;
  const RequestNotes& notes = entry.notes != nullptr ? *entry.notes : kNone;
  const std::string_view path = entry.path.substr(0, kLoggedTextLimit);
  std::string line = LineStart(now, entry.status >= 500 ? "ERROR" : "INFO", "request");
  using platform::kv::AppendField;
  AppendField(line, "method", entry.method.substr(0, kLoggedTextLimit));
  AppendField(line, "path", path);
  AppendField(line, "status", static_cast<std::int64_t>(entry.status));
  if (notes.streamFailure != 0 && !notes.clientGone) {
    AppendField(line, "sent_status", static_cast<std::int64_t>(entry.sentStatus));
  }
  AppendField(line, "bytes", entry.bytes);
  AppendField(line, "duration_ms", Milliseconds(entry.took));
  AppendField(line, "session", notes.sessionID);
  AppendField(line, "model", notes.modelOutcome.empty() ? "none" : notes.modelOutcome);
  AppendField(line, "model_ms", Milliseconds(notes.modelTook));
  if (notes.cutOff) AppendField(line, "cut_off", true);
  if (!notes.compression.empty()) AppendField(line, "compress", notes.compression);
  if (!notes.saveFailed.empty()) AppendField(line, "save_failed", notes.saveFailed);
  if (notes.refusal.status != 0) {
    AppendField(line, "upstream_status", static_cast<std::int64_t>(notes.refusal.status));
    AppendField(line, "upstream_error", notes.refusal.reason);
    AppendField(line, "roles", notes.refusal.roles);
  }
  if (!notes.error.empty()) AppendField(line, "err", notes.error);
  if (notes.clientGone) AppendField(line, "client_gone", true);
  if (!entry.requestID.empty()) AppendField(line, "request_id", entry.requestID);
  line += '\n';
  return line;
}

std::string RequestIdFor(const platform::http::Request& r) {
  for (const auto& [name, value] : r.headers) {
    if (EqualsIgnoringCase(name, "X-Request-Id") && IsUsableRequestId(value)) return value;
  }
  return NewRequestId();
}

void WriteLogLine(std::string_view level, std::string_view msg,
                  std::initializer_list<platform::kv::Value> attrs) {
  std::string line = LineStart(std::chrono::system_clock::now(), level, msg);
  platform::kv::AppendAttrs(line, std::span<const platform::kv::Value>(attrs));
  line += '\n';
  WriteStderr(line);
}

platform::http::Handler ObserveRequests(platform::http::Handler inner, Metrics* metrics) {
  // Its thread is there from the start, not with the first line of a loop.
  LineQueue::Get();
  return [inner = std::move(inner), metrics](platform::http::ResponseWriter& w,
                                             platform::http::Request& r) {
    const Clock::time_point start = Clock::now();
    // Shared with the context, not owned by this frame: work the handler
    // handed to another thread may still note after it returns.
    auto notebook = std::make_shared<RequestNotebook>(metrics, RequestIdFor(r));
    const std::string& requestID = notebook->requestID();
    w.SetHeader("X-Request-Id", requestID);
    // The child ends with the server's context, which the server cancels
    // when the client goes away and once the handler has returned. The
    // request goes back to the server with the context the server made.
    std::shared_ptr<const platform::Context> served =
        std::exchange(r.context, WithRequestNotes(r.context, notebook));
    inner(w, r);
    r.context = std::move(served);
    const Seconds took = Clock::now() - start;
    const RequestNotes notes = notebook->Read();
    const unsigned status = RecordedStatus(w.status(), notes);
    if (metrics != nullptr) metrics->RequestServed(RouteLabel(r.route), status, took);
    if (!ShouldLogRequest(r.path, status)) return;
    WriteStderr(FormatRequestLine(
        std::chrono::system_clock::now(),
        {r.method, r.path, status, BodyBytesSent(r, w), took, &notes, requestID, w.status()}));
  };
}

std::string FormatRefusedLine(std::chrono::system_clock::time_point now,
                              const platform::http::RefusedRequest& refused) {
  std::string line = LineStart(now, "WARN", "refused");
  using platform::kv::AppendField;
  AppendField(line, "status", static_cast<std::int64_t>(refused.status));
  if (!refused.method.empty()) {
    AppendField(line, "method", std::string_view(refused.method).substr(0, kLoggedTextLimit));
    AppendField(line, "target", std::string_view(refused.target).substr(0, kLoggedTextLimit));
  }
  AppendField(line, "peer", refused.peer);
  line += '\n';
  return line;
}

std::function<void(const platform::http::RefusedRequest&)> ObserveRefusals(Metrics* metrics) {
  return [metrics](const platform::http::RefusedRequest& refused) {
    if (metrics != nullptr) metrics->RequestRefused(refused.status);
    WriteStderr(FormatRefusedLine(std::chrono::system_clock::now(), refused));
  };
}

}  // namespace noven
