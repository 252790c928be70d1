#include "platform/client_watch.h"

#include <cerrno>
#include <thread>
#include <utility>

#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace platform::http {

namespace {

constexpr std::uint32_t kGoneEvents = EPOLLHUP | EPOLLERR | EPOLLONESHOT;
constexpr std::uint32_t kHalfCloseEvents = kGoneEvents | EPOLLRDHUP;

bool UnreadBytesPending(int fd) {
  int pending = 0;
  if (::ioctl(fd, FIONREAD, &pending) != 0) return false;
  return pending > 0;
}

}  // namespace

ClientWatch& ClientWatch::Get() {
  // Never destroyed: connection threads may still use it while the process exits.
  static ClientWatch* watch = new ClientWatch();
  return *watch;
}

ClientWatch::ClientWatch() {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_fd_ < 0) return;
  try {
    std::thread([this] { Run(); }).detach();
  } catch (const std::exception&) {
    ::close(epoll_fd_);
    epoll_fd_ = -1;
  }
}

std::uint64_t ClientWatch::Watch(int fd, std::shared_ptr<Context> context, bool bytes_buffered) {
  if (epoll_fd_ < 0) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  std::uint64_t ticket = next_ticket_++;
  epoll_event ev{};
  ev.events = bytes_buffered ? kGoneEvents : kHalfCloseEvents;
  ev.data.u64 = ticket;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) != 0) return 0;
  entries_.emplace(ticket, Entry{fd, std::move(context), bytes_buffered});
  return ticket;
}

void ClientWatch::Forget(std::uint64_t ticket) {
  if (ticket == 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(ticket);
  if (it == entries_.end()) return;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  entries_.erase(it);
}

void ClientWatch::Run() {
  epoll_event events[64];
  for (;;) {
    int n = ::epoll_wait(epoll_fd_, events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < n; ++i) OnEvent(events[i].data.u64, events[i].events);
  }
}

void ClientWatch::OnEvent(std::uint64_t ticket, std::uint32_t events) {
  // The lock keeps Forget from removing the entry (and the owner from
  // closing the fd) while it is looked at; an event for a ticket already
  // forgotten finds nothing.
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(ticket);
  if (it == entries_.end()) return;
  Entry& entry = it->second;
  const bool gone = (events & (EPOLLHUP | EPOLLERR)) != 0 ||
                    (!entry.bytes_buffered && !UnreadBytesPending(entry.fd));
  if (gone) {
    entry.context->Cancel();
    return;
  }
  // A half-close behind pipelined bytes: keep waiting for a reset only.
  epoll_event ev{};
  ev.events = kGoneEvents;
  ev.data.u64 = ticket;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, entry.fd, &ev);
}

}  // namespace platform::http
