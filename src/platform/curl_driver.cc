#include "platform/curl_driver.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <thread>

namespace platform::http {
namespace {

// Idle connections kept open for reuse beyond those in use. Each holds a
// descriptor, which the service's clients need more.
constexpr long kIdleConnections = 256;
constexpr auto kContextCheckEvery = std::chrono::milliseconds(100);
constexpr int kEventsPerWait = 256;

std::mutex start_mu;
std::atomic<CurlDriver*> the_driver{nullptr};

void CloseIfOpen(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

CurlDriver::CurlDriver(CURLM* multi, CURLSH* share, int epoll_fd, int wake_fd)
    : multi_(multi), share_(share), epoll_fd_(epoll_fd), wake_fd_(wake_fd) {}

CurlDriver* CurlDriver::Get() {
  if (CurlDriver* driver = the_driver.load(std::memory_order_acquire)) return driver;
  std::lock_guard lock(start_mu);
  if (CurlDriver* driver = the_driver.load(std::memory_order_acquire)) return driver;

  const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  const int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  CURLM* multi = curl_multi_init();
  CURLSH* share = curl_share_init();
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.fd = wake_fd;
  if (epoll_fd < 0 || wake_fd < 0 || multi == nullptr || share == nullptr ||
      ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, wake_fd, &wake) != 0) {
    CloseIfOpen(epoll_fd);
    CloseIfOpen(wake_fd);
    if (multi != nullptr) curl_multi_cleanup(multi);
    if (share != nullptr) curl_share_cleanup(share);
    return nullptr;
  }
  // Every user of the share runs on the driver thread, so it needs no locks.
  // TLS sessions are shared so that a new connection to a known endpoint
  // resumes instead of a full handshake.
  curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);

  // Never destroyed: transfers may still be running when the process exits.
  auto* driver = new CurlDriver(multi, share, epoll_fd, wake_fd);
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, OnSocket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, driver);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, OnTimer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, driver);
  // One transfer per connection, as each ask has always had: on a shared
  // HTTP/2 connection one paused stream and one broken connection would
  // hold back or fail many asks at once.
  curl_multi_setopt(multi, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
  driver->UpdateConnectionLimit();
  try {
    std::thread([driver] { driver->Run(); }).detach();
  } catch (...) {
    curl_multi_cleanup(multi);
    curl_share_cleanup(share);
    ::close(epoll_fd);
    ::close(wake_fd);
    delete driver;
    return nullptr;
  }
  the_driver.store(driver, std::memory_order_release);
  return driver;
}

void CurlDriver::Start(std::shared_ptr<Transfer> transfer) {
  Post(Command{Verb::kStart, std::move(transfer)});
}

void CurlDriver::Stop(std::shared_ptr<Transfer> transfer) {
  Post(Command{Verb::kStop, std::move(transfer)});
}

void CurlDriver::Resume(std::shared_ptr<Transfer> transfer) {
  Post(Command{Verb::kResume, std::move(transfer)});
}

// The driver drains the eventfd before it takes the queue, so a command
// added to a non-empty queue is taken with the ones before it.
void CurlDriver::Post(Command command) {
  bool first;
  {
    std::lock_guard lock(mu_);
    first = commands_.empty();
    commands_.push_back(std::move(command));
  }
  if (first) {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }
}

void CurlDriver::Run() {
  epoll_event events[kEventsPerWait];
  next_context_check_ = Clock::now() + kContextCheckEvery;
  for (;;) {
    const int n = ::epoll_wait(epoll_fd_, events, kEventsPerWait, WaitMillis(Clock::now()));
    for (int i = 0; i < n; ++i) {
      if (events[i].data.fd == wake_fd_) {
        TakeCommands();
      } else {
        Act(events[i].data.fd, events[i].events);
      }
    }
    if (timer_due_ && *timer_due_ <= Clock::now()) {
      timer_due_.reset();
      int running = 0;
      curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    ReapFinished();
    if (Clock::now() >= next_context_check_) {
      EndContextsThatAreDone();
      next_context_check_ = Clock::now() + kContextCheckEvery;
    }
    UpdateConnectionLimit();
  }
}

int CurlDriver::WaitMillis(Clock::time_point now) const {
  std::optional<Clock::time_point> until = timer_due_;
  if (!running_.empty()) until = std::min(until.value_or(next_context_check_), next_context_check_);
  if (!until) return -1;
  if (*until <= now) return 0;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*until - now).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, INT_MAX));
}

void CurlDriver::TakeCommands() {
  std::uint64_t count;
  while (::read(wake_fd_, &count, sizeof count) > 0) {
  }
  std::vector<Command> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(commands_);
  }
  for (const Command& command : taken) Carry(command);
}

void CurlDriver::Carry(const Command& command) {
  CURL* easy = command.transfer->easy();
  switch (command.verb) {
    case Verb::kStart:
      curl_easy_setopt(easy, CURLOPT_SHARE, share_);
      if (curl_multi_add_handle(multi_, easy) != CURLM_OK) {
        curl_easy_cleanup(easy);
        command.transfer->End(CURLE_OUT_OF_MEMORY, "the transfer could not be started");
        return;
      }
      running_.emplace(easy, command.transfer);
      return;
    case Verb::kStop:
      // A stopped transfer may have ended and its handle been reused since.
      if (auto it = running_.find(easy); it != running_.end() && it->second == command.transfer) {
        Finish(easy, CURLE_WRITE_ERROR, "stopped by the response handler");
      }
      return;
    case Verb::kResume:
      if (auto it = running_.find(easy); it != running_.end() && it->second == command.transfer) {
        command.transfer->Unpause();
      }
      return;
  }
}

void CurlDriver::Act(int fd, std::uint32_t events) {
  int action = 0;
  if (events & EPOLLIN) action |= CURL_CSELECT_IN;
  if (auto owner = sockets_.find(fd); owner != sockets_.end()) {
    auto transfer = running_.find(owner->second);
    if (transfer != running_.end() && transfer->second->receive_paused()) {
      action &= ~CURL_CSELECT_IN;
      if (action == 0) return;
    }
  }
  if (events & EPOLLOUT) action |= CURL_CSELECT_OUT;
  // With only an error or hang-up reported, 0 lets libcurl look at the
  // socket itself and find out what happened.
  int running = 0;
  curl_multi_socket_action(multi_, fd, action, &running);
}

void CurlDriver::ReapFinished() {
  for (CURL* easy : std::exchange(unwatchable_, {})) {
    if (running_.contains(easy)) {
      Finish(easy, CURLE_COULDNT_CONNECT, "the connection's socket could not be watched");
    }
  }
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg == CURLMSG_DONE) Finish(message->easy_handle, message->data.result);
  }
}

void CurlDriver::EndContextsThatAreDone() {
  std::vector<CURL*> ended;
  for (const auto& [easy, transfer] : running_) {
    if (transfer->context().Done()) ended.push_back(easy);
  }
  for (CURL* easy : ended) {
    const Context& ctx = running_.at(easy)->context();
    // No detail of its own: the caller names the context's end.
    Finish(easy, ctx.DeadlineExceeded() ? CURLE_OPERATION_TIMEDOUT : CURLE_ABORTED_BY_CALLBACK, "");
  }
}

// Removing a transfer that has not finished closes its connection.
void CurlDriver::Finish(CURL* easy, CURLcode code, const char* detail) {
  auto it = running_.find(easy);
  if (it == running_.end()) return;
  std::shared_ptr<Transfer> transfer = std::move(it->second);
  running_.erase(it);
  curl_multi_remove_handle(multi_, easy);
  curl_easy_cleanup(easy);
  transfer->End(code, detail);
}

// libcurl closes the oldest idle connection when a transfer returns one
// and the cache holds more than this; connections in use are never closed.
void CurlDriver::UpdateConnectionLimit() {
  const long limit = static_cast<long>(running_.size()) + kIdleConnections;
  if (limit == connection_limit_) return;
  connection_limit_ = limit;
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, limit);
}

int CurlDriver::OnSocket(CURL* easy, curl_socket_t fd, int what, void* self, void*) {
  auto& driver = *static_cast<CurlDriver*>(self);
  if (what == CURL_POLL_REMOVE) {
    ::epoll_ctl(driver.epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
    driver.sockets_.erase(fd);
    return 0;
  }
  driver.sockets_[fd] = easy;
  epoll_event event{};
  event.data.fd = fd;
  if (what == CURL_POLL_IN || what == CURL_POLL_INOUT) event.events |= EPOLLIN;
  if (what == CURL_POLL_OUT || what == CURL_POLL_INOUT) event.events |= EPOLLOUT;
  if (::epoll_ctl(driver.epoll_fd_, EPOLL_CTL_MOD, fd, &event) == 0) return 0;
  if (errno == ENOENT && ::epoll_ctl(driver.epoll_fd_, EPOLL_CTL_ADD, fd, &event) == 0) return 0;
  // Without a watch the transfer would sit until its deadline.
  if (easy != nullptr) driver.unwatchable_.push_back(easy);
  return 0;
}

int CurlDriver::OnTimer(CURLM*, long timeout_ms, void* self) {
  auto& driver = *static_cast<CurlDriver*>(self);
  if (timeout_ms < 0) {
    driver.timer_due_.reset();
  } else {
    driver.timer_due_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
  }
  return 0;
}

}  // namespace platform::http
