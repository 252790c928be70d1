#include "platform/http/client_watch.h"

#include <cerrno>
#include <thread>
#include <utility>

#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace platform::http {

namespace {

// Edge-triggered: a connection stays registered while it idles between
// requests, and a FIN seen then must not wake the watcher again and again.
constexpr std::uint32_t kEvents = EPOLLRDHUP | EPOLLHUP | EPOLLERR | EPOLLET;

bool UnreadBytesPending(int fd) {
  int pending = 0;
  if (::ioctl(fd, FIONREAD, &pending) != 0) return false;
  return pending > 0;
}

// Cancels the request being handled if its client has left. Called with
// the socket's lock held.
void Judge(WatchedSocket& s) {
  if (!s.context) return;
  if (s.gone) {
    s.context->Cancel();
    return;
  }
  if (!s.half_closed || s.reset_only) return;
  if (!s.bytes_buffered && !UnreadBytesPending(s.fd)) {
    s.context->Cancel();
  } else {
    s.reset_only = true;
  }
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

bool ClientWatch::Register(WatchedSocket& socket) {
  if (epoll_fd_ < 0) return false;
  std::lock_guard<std::mutex> lock(mu_);
  std::uint64_t ticket = next_ticket_++;
  epoll_event ev{};
  ev.events = kEvents;
  ev.data.u64 = ticket;
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, socket.fd, &ev) != 0) return false;
  sockets_.emplace(ticket, &socket);
  socket.ticket = ticket;
  return true;
}

void ClientWatch::Unregister(WatchedSocket& socket) {
  if (socket.ticket == 0) return;
  std::lock_guard<std::mutex> lock(mu_);
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, socket.fd, nullptr);
  sockets_.erase(socket.ticket);
  socket.ticket = 0;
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
  // The lock keeps Unregister from removing the socket (and the owner from
  // closing the fd) while it is looked at; an event for a ticket already
  // gone finds nothing.
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sockets_.find(ticket);
  if (it == sockets_.end()) return;
  WatchedSocket& s = *it->second;
  std::lock_guard<std::mutex> socket_lock(s.mu);
  if ((events & (EPOLLHUP | EPOLLERR)) != 0) s.gone = true;
  if ((events & EPOLLRDHUP) != 0) s.half_closed = true;
  Judge(s);
}

ConnectionWatch::~ConnectionWatch() { Stop(); }

void ConnectionWatch::Begin(std::shared_ptr<Context> context, bool bytes_buffered) {
  if (!registered_tried_) {
    registered_tried_ = true;
    ClientWatch::Get().Register(socket_);
  }
  std::lock_guard<std::mutex> lock(socket_.mu);
  socket_.context = std::move(context);
  socket_.bytes_buffered = bytes_buffered;
  socket_.reset_only = false;
  // A FIN or reset that came while the connection idled counts now.
  Judge(socket_);
}

void ConnectionWatch::End() {
  std::lock_guard<std::mutex> lock(socket_.mu);
  socket_.context.reset();
}

void ConnectionWatch::Stop() {
  if (registered_tried_) ClientWatch::Get().Unregister(socket_);
}

}  // namespace platform::http
