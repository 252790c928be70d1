// Posts asks over many connections at once from one thread, and records
// each answer's status and time; optionally watches the server process's
// memory, threads and descriptors while it does.
//
//   ask_drive --port=8083 --count=10000 --concurrency=10000 --close=1
//             [--path=/api/v1/pendrava/ask] [--prefix=flood-] [--sessions=0]
//             [--question=...] [--timeout=60] [--watch-pid=PID]
//             [--seconds=S] [--answered=PATH] [--expect=TEXT]
//
// --concurrency connections each carry one request at a time until --count
// requests have been sent. --close=1 sends "Connection: close" and opens a
// new connection per request; otherwise a connection is kept while the
// server keeps it. Request i asks for session <prefix><i>, or, with
// --sessions=K, <prefix><i mod K>. Responses are read to their
// Content-Length, or to the end of the connection when there is none
// (chunked bodies are not supported). With --seconds, no request is started
// after S seconds (and --count may be 0, for no limit); those in flight are
// still waited for. With --answered, the session of every request answered
// with 200 is written to PATH, one a line. With --expect, a 200 whose body
// lacks TEXT (a stream that never sent its last event) is counted as
// incomplete, not ok. Prints one key=value line.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "bench/tools/flags.h"
#include "bench/tools/proc_watch.h"
#include "platform/json_writer.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Config {
  std::string host;
  int port;
  std::string path;
  long long count;
  long long concurrency;
  std::string prefix;
  long long sessions;
  std::string question;
  bool close;
  double timeout_s;
  pid_t watch_pid;
  double seconds;  // 0: no limit but --count
  std::string answered_path;
  std::string expect;  // "": any 200 is ok
};

enum class Phase { kIdle, kConnecting, kWriting, kReading };

struct Slot {
  int fd = -1;
  Phase phase = Phase::kIdle;
  std::string out;
  std::size_t sent = 0;
  std::string in;
  std::string session;
  Clock::time_point began;
};

struct Outcome {
  long long ok = 0;
  long long failed = 0;  // no complete response: connect, write or read failed
  long long incomplete = 0;  // 200, but without the --expect text
  std::map<int, long long> other_statuses;
  std::vector<double> latencies_ms;  // of every complete response
  std::string first_failure;
  std::vector<std::string> answered_sessions;
};

// What the head of a response says, once it is complete.
struct Head {
  bool complete = false;
  int status = 0;
  std::size_t body_start = 0;
  long long content_length = -1;
  bool close = false;
};

Head ParseHead(const std::string& in) {
  Head head;
  const std::size_t end = in.find("\r\n\r\n");
  if (end == std::string::npos) return head;
  head.complete = true;
  head.body_start = end + 4;
  std::string lower = in.substr(0, end + 2);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower.size() > 12) head.status = std::atoi(lower.c_str() + 9);
  if (std::size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
    head.content_length = std::atoll(lower.c_str() + at + 17);
  }
  head.close = lower.find("\r\nconnection: close\r\n") != std::string::npos;
  return head;
}

std::string SessionOf(const Config& config, long long index) {
  return config.prefix + std::to_string(config.sessions > 0 ? index % config.sessions : index);
}

std::string BuildRequest(const Config& config, long long index) {
  platform::json::Writer body;
  body.BeginObject()
      .Key("session_id")
      .String(SessionOf(config, index))
      .Key("question")
      .String(config.question)
      .EndObject();
  std::string request =
      "POST " + config.path + " HTTP/1.1\r\nHost: " + config.host + ":" +
      std::to_string(config.port) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.str().size()) +
      "\r\n";
  if (config.close) request += "Connection: close\r\n";
  request += "\r\n";
  request += body.str();
  return request;
}

class Driver {
 public:
  explicit Driver(Config config) : config_(std::move(config)), slots_(config_.concurrency) {
    address_.sin_family = AF_INET;
    address_.sin_port = htons(static_cast<std::uint16_t>(config_.port));
    ::inet_pton(AF_INET, config_.host.c_str(), &address_.sin_addr);
  }

  ~Driver() {
    for (Slot& slot : slots_) CloseSlot(slot);
    if (epoll_ >= 0) ::close(epoll_);
  }

  // Runs every request to its end or to the time-out; returns the unanswered.
  long long Run(bench::ProcWatch& watch) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(config_.timeout_s));
    auto next_sample = Clock::now();
    if (config_.seconds > 0) {
      send_until_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(config_.seconds));
    }
    for (std::size_t i = 0; i < slots_.size(); ++i) StartNext(i);
    std::vector<epoll_event> events(1024);
    while (finished_ < next_ && Clock::now() < deadline) {
      if (Clock::now() >= next_sample) {
        watch.Sample();
        next_sample = Clock::now() + std::chrono::milliseconds(100);
      }
      const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), 50);
      for (int e = 0; e < n; ++e) Advance(events[e].data.u32);
    }
    watch.Sample();
    return next_ - finished_;
  }

  const Outcome& outcome() const { return outcome_; }

 private:
  // Gives the slot the next request, or closes it when none is left.
  void StartNext(std::size_t index) {
    Slot& slot = slots_[index];
    while (next_ < config_.count && Clock::now() < send_until_) {
      slot.session = SessionOf(config_, next_);
      slot.out = BuildRequest(config_, next_++);
      slot.sent = 0;
      slot.in.clear();
      slot.began = Clock::now();
      if (slot.fd >= 0) {
        slot.phase = Phase::kWriting;
        Watch(index, EPOLLOUT, EPOLL_CTL_MOD);
        return;
      }
      if (Open(index)) return;
    }
    CloseSlot(slot);
  }

  bool Open(std::size_t index) {
    Slot& slot = slots_[index];
    slot.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (slot.fd < 0) return RecordFailure(index, "socket");
    int on = 1;
    ::setsockopt(slot.fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const int rc =
        ::connect(slot.fd, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
    if (rc != 0 && errno != EINPROGRESS) return RecordFailure(index, "connect");
    slot.phase = Phase::kConnecting;
    Watch(index, EPOLLOUT, EPOLL_CTL_ADD);
    return true;
  }

  void Advance(std::size_t index) {
    Slot& slot = slots_[index];
    switch (slot.phase) {
      case Phase::kConnecting: {
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(slot.fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) {
          errno = error;
          return Fail(index, "connect");
        }
        slot.phase = Phase::kWriting;
        [[fallthrough]];
      }
      case Phase::kWriting:
        return Send(index);
      case Phase::kReading:
        return Receive(index);
      case Phase::kIdle:
        return;
    }
  }

  void Send(std::size_t index) {
    Slot& slot = slots_[index];
    while (slot.sent < slot.out.size()) {
      const ssize_t n =
          ::send(slot.fd, slot.out.data() + slot.sent, slot.out.size() - slot.sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) return Fail(index, "send");
      slot.sent += static_cast<std::size_t>(n);
    }
    slot.phase = Phase::kReading;
    Watch(index, EPOLLIN, EPOLL_CTL_MOD);
  }

  void Receive(std::size_t index) {
    Slot& slot = slots_[index];
    char buffer[16384];
    bool eof = false;
    for (;;) {
      const ssize_t n = ::recv(slot.fd, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EAGAIN) break;
      if (n < 0) return Fail(index, "recv");
      if (n == 0) {
        eof = true;
        break;
      }
      slot.in.append(buffer, static_cast<std::size_t>(n));
    }
    const Head head = ParseHead(slot.in);
    const bool has_length = head.complete && head.content_length >= 0;
    if (has_length &&
        slot.in.size() >= head.body_start + static_cast<std::size_t>(head.content_length)) {
      return Complete(index, head, eof);
    }
    if (!eof) return;
    if (head.complete && !has_length) return Complete(index, head, true);
    errno = ECONNRESET;
    Fail(index, "closed before the response ended");
  }

  void Complete(std::size_t index, const Head& head, bool at_eof) {
    Slot& slot = slots_[index];
    outcome_.latencies_ms.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - slot.began).count());
    const bool whole = config_.expect.empty() ||
                       slot.in.find(config_.expect, head.body_start) != std::string::npos;
    if (head.status == 200 && !whole) {
      ++outcome_.incomplete;
    } else if (head.status == 200) {
      ++outcome_.ok;
      if (!config_.answered_path.empty()) outcome_.answered_sessions.push_back(slot.session);
    } else {
      ++outcome_.other_statuses[head.status];
    }
    ++finished_;
    if (at_eof || head.close || config_.close) CloseSlot(slot);
    StartNext(index);
  }

  // Counts the slot's request as failed and closes its connection; false.
  bool RecordFailure(std::size_t index, const char* what) {
    if (outcome_.first_failure.empty()) {
      outcome_.first_failure = std::string(what) + ": " + std::strerror(errno);
    }
    ++outcome_.failed;
    ++finished_;
    CloseSlot(slots_[index]);
    return false;
  }

  void Fail(std::size_t index, const char* what) {
    RecordFailure(index, what);
    StartNext(index);
  }

  void Watch(std::size_t index, std::uint32_t events, int op) {
    epoll_event event{};
    event.events = events;
    event.data.u32 = static_cast<std::uint32_t>(index);
    ::epoll_ctl(epoll_, op, slots_[index].fd, &event);
  }

  void CloseSlot(Slot& slot) {
    if (slot.fd >= 0) ::close(slot.fd);  // closing also leaves the epoll set
    slot.fd = -1;
    slot.phase = Phase::kIdle;
  }

  Config config_;
  std::vector<Slot> slots_;
  sockaddr_in address_{};
  int epoll_ = -1;
  Clock::time_point send_until_ = Clock::time_point::max();
  long long next_ = 0;
  long long finished_ = 0;
  Outcome outcome_;
};

double Percentile(std::vector<double> values, double fraction) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t rank = static_cast<std::size_t>(fraction * static_cast<double>(values.size()));
  return values[std::min(rank, values.size() - 1)];
}

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

void Report(const Config& config, const Outcome& outcome, long long unanswered, double wall_s,
            const bench::ProcWatch& watch) {
  const std::vector<double>& ms = outcome.latencies_ms;
  double mean = 0;
  for (double v : ms) mean += v;
  if (!ms.empty()) mean /= static_cast<double>(ms.size());
  const long long sent = static_cast<long long>(ms.size()) + outcome.failed + unanswered;
  std::printf("count=%lld ok=%lld failed=%lld unanswered=%lld incomplete=%lld", sent, outcome.ok,
              outcome.failed, unanswered, outcome.incomplete);
  for (const auto& [status, n] : outcome.other_statuses) std::printf(" status_%d=%lld", status, n);
  std::printf(" wall_s=%.3f rate=%.1f mean_ms=%.2f p50_ms=%.2f p99_ms=%.2f max_ms=%.2f", wall_s,
              static_cast<double>(ms.size()) / wall_s, mean, Percentile(ms, 0.50),
              Percentile(ms, 0.99), Percentile(ms, 1.0));
  if (watch.active()) {
    std::printf(" rss_start_kib=%ld hwm_kib=%ld threads_start=%ld threads_peak=%ld fds_peak=%ld",
                watch.first().rss_kib, watch.peak().hwm_kib, watch.first().threads,
                watch.peak().threads, watch.peak().fds);
  }
  if (!outcome.first_failure.empty())
    std::printf(" first_failure=\"%s\"", outcome.first_failure.c_str());
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Flags flags(argc, argv);
  Config config{flags.String("host", "127.0.0.1"),
                static_cast<int>(flags.Int("port", 8083)),
                flags.String("path", "/api/v1/pendrava/ask"),
                flags.Int("count", 1),
                0,
                flags.String("prefix", "ask-"),
                flags.Int("sessions", 0),
                flags.String("question", "What does a for loop do?"),
                flags.Int("close", 0) != 0,
                flags.Double("timeout", 60),
                static_cast<pid_t>(flags.Int("watch-pid", 0)),
                flags.Double("seconds", 0),
                flags.String("answered", ""),
                flags.String("expect", "")};
  if (config.seconds > 0 && config.count <= 0) config.count = std::numeric_limits<long long>::max();
  config.concurrency = std::clamp(flags.Int("concurrency", 1), 1LL, config.count);

  RaiseDescriptorLimit();
  bench::ProcWatch watch(config.watch_pid);
  watch.Sample();
  const auto start = Clock::now();
  Driver driver(config);
  const long long unanswered = driver.Run(watch);
  const double wall_s = std::chrono::duration<double>(Clock::now() - start).count();
  Report(config, driver.outcome(), unanswered, wall_s, watch);
  if (!config.answered_path.empty()) {
    std::ofstream out(config.answered_path);
    for (const std::string& session : driver.outcome().answered_sessions) out << session << '\n';
    if (!out) return 1;
  }
  return 0;
}
