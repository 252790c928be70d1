#include "noven/request_log.h"

#include <unistd.h>

#include <cstdio>
#include <utility>

namespace noven {

namespace {

using Clock = std::chrono::steady_clock;

// A path is the client's text: a long one is cut so one request cannot
// make a line of a megabyte.
constexpr std::size_t kLoggedPathLimit = 512;

std::string Milliseconds(Seconds took) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", took.count() * 1000.0);
  return text;
}

void WriteStderr(std::string_view line) {
  while (!line.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n <= 0) return;  // a lost log line must not cost the response
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string LineStart(std::chrono::system_clock::time_point now, std::string_view level,
                      std::string_view msg) {
  std::string line = "time=";
  line += platform::kv::FormatLocalTimestamp(now);
  line += " level=";
  line += level;
  line += " msg=";
  platform::kv::AppendText(line, msg);
  return line;
}

}  // namespace

unsigned RecordedStatus(unsigned written, const RequestNotes& notes) {
  return notes.clientGone ? ClientGoneStatus : written;
}

bool ShouldLogRequest(std::string_view path, unsigned status) {
  const bool probe = path == "/healthz" || path == "/readyz";
  return !probe || status != 200;
}

std::string FormatRequestLine(std::chrono::system_clock::time_point now,
                              const RequestLogEntry& entry) {
  static const RequestNotes kNone;
  const RequestNotes& notes = entry.notes != nullptr ? *entry.notes : kNone;
  const std::string_view path = entry.path.substr(0, kLoggedPathLimit);
  std::string line = LineStart(now, entry.status >= 500 ? "ERROR" : "INFO", "request");
  using platform::kv::AppendField;
  AppendField(line, "method", entry.method);
  AppendField(line, "path", path);
  AppendField(line, "status", static_cast<std::int64_t>(entry.status));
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
  if (notes.clientGone) AppendField(line, "client_gone", true);
  line += '\n';
  return line;
}

void WriteLogLine(std::string_view level, std::string_view msg,
                  std::initializer_list<platform::kv::Value> attrs) {
  std::string line = LineStart(std::chrono::system_clock::now(), level, msg);
  platform::kv::AppendAttrs(line, std::span<const platform::kv::Value>(attrs));
  line += '\n';
  WriteStderr(line);
}

platform::http::Handler ObserveRequests(platform::http::Handler inner, Metrics* metrics) {
  return [inner = std::move(inner), metrics](platform::http::ResponseWriter& w,
                                             platform::http::Request& r) {
    const Clock::time_point start = Clock::now();
    RequestNotesScope scope(metrics);
    inner(w, r);
    const Seconds took = Clock::now() - start;
    const unsigned status = RecordedStatus(w.status(), scope.notes());
    if (metrics != nullptr) metrics->RequestServed(RouteLabel(r.path), status, took);
    if (!ShouldLogRequest(r.path, status)) return;
    WriteStderr(
        FormatRequestLine(std::chrono::system_clock::now(),
                          {r.method, r.path, status, w.body().size(), took, &scope.notes()}));
  };
}

}  // namespace noven
