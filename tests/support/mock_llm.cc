/*
 * Runs a small HTTP server on loopback whose replies a test scripts. One thread accepts
 * connections and gives each its own thread, which loops in Serve: ReadRequest parses and records
 * a request, NextReply picks the answer, Reply writes it. `mu` guards the script, the records and
 * the counters, and `changed` wakes tests that wait on them; `served_mu` guards the list of
 * threads. The destructor signals one eventfd, which the socket waits poll as well, and then joins
 * every thread.
 */
#include "support/mock_llm.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>

namespace noven_test {
namespace {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

// How waiting on a connection ended.
enum class Wait { kReady, kPeerClosed, kStopping };

// Every blocking call of the mock waits on its socket and on `stop_fd`
// together, so that the destructor can end any connection at any point.
class Connection {
 public:
  // Borrows both descriptors: Serve closes `fd`, and the mock owns `stop_fd`.
  Connection(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}

  // Appends what arrives to `input`.
  Wait Read() {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    while (true) {
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return Wait::kPeerClosed;
      }
      // The stop signal is looked at first and so wins over waiting data. kReady does not promise
      // new bytes, as Receive gives it for a spurious wake-up too, so the caller has to loop.
      if (fds[1].revents != 0) return Wait::kStopping;
      return Receive();
    }
  }

  // Sleeps for `duration` while still taking in what the peer sends, so a
  // peer that gives up during the pause is noticed.
  Wait Pause(std::chrono::milliseconds duration) {
    // The deadline is fixed once, so arriving data cannot stretch the pause. A zero duration
    // returns kReady without looking at the socket.
    const auto until = Clock::now() + duration;
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return Wait::kReady;
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      // The cast to milliseconds rounds down: 2.7 ms left gives 2 and poll gets 3, which ends past
      // the deadline instead of just short of it.
      const int n = poll(fds, 2, static_cast<int>(left.count()) + 1);
      if (n < 0 && errno != EINTR) return Wait::kPeerClosed;
      if (n <= 0) continue;
      if (fds[1].revents != 0) return Wait::kStopping;
      if (Wait w = Receive(); w != Wait::kReady) return w;
    }
  }

  Wait Write(std::string_view bytes) {
    while (!bytes.empty()) {
      pollfd fds[2] = {{fd_, POLLOUT, 0}, {stop_fd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return Wait::kPeerClosed;
      }
      if (fds[1].revents != 0) return Wait::kStopping;
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that could
      // kill the test. MSG_DONTWAIT keeps send from blocking where the stop signal would go
      // unseen; after a partial send the loop goes on with the rest.
      const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
        return Wait::kPeerClosed;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return Wait::kReady;
  }

  // Handed out by reference so that ReadRequest can erase what it parsed. What remains, such as
  // bytes taken in during a Pause, opens the next request.
  std::string& input() { return input_; }

  // Makes the coming close send a reset instead of a FIN.
  void ArmReset() {
    const linger abort{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
  }

 private:
  Wait Receive() {
    char buf[16 * 1024];
    const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      input_.append(buf, static_cast<std::size_t>(n));
      return Wait::kReady;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      return Wait::kReady;
    }
    return Wait::kPeerClosed;
  }

  int fd_;
  int stop_fd_;
  std::string input_;  // received, not yet parsed
};

std::string Head(const ScriptedReply& reply, bool keep_alive) {
  http::response_header<> head;
  head.version(11);
  head.result(static_cast<unsigned>(reply.status));
  head.set(http::field::content_type, reply.content_type);
  for (const auto& [name, value] : reply.headers) head.insert(name, value);
  if (reply.chunked) {
    head.set(http::field::transfer_encoding, "chunked");
  } else {
    // The length is that of the full body even when Reply sends half of it: a 10-byte body cut to
    // 5 still announces 10, which is how the peer can tell that it was cut.
    head.set(http::field::content_length, std::to_string(reply.body.size()));
  }
  if (!keep_alive) head.set(http::field::connection, "close");
  std::ostringstream out;
  out << head;
  return out.str();
}

std::string Chunk(std::string_view piece) {
  return boost::beast::buffers_to_string(
      http::make_chunk(boost::asio::const_buffer(piece.data(), piece.size())));
}

std::string LastChunk() { return boost::beast::buffers_to_string(http::make_chunk_last()); }

// Keeps a reply's connection open and silent for `duration`, then has it
// closed (kStopping), unless the peer closed it first or the mock stops.
Wait Hold(Connection& conn, std::chrono::milliseconds duration) {
  const Wait w = conn.Pause(duration);
  return w == Wait::kReady ? Wait::kStopping : w;
}

}  // namespace

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoringCase(key, name)) return value;
  }
  return "";
}

ScriptedReply ScriptedReply::Answer(std::string_view content) {
  ScriptedReply reply;
  reply.body =
      R"({"id":"chatcmpl-mock-1","object":"chat.completion","created":1700000000,)"
      R"("model":"mock-model","choices":[{"index":0,"message":{"role":"assistant","content":)" +
      boost::json::serialize(boost::json::string(content)) +
      R"(},"logprobs":null,"finish_reason":"stop"}],)"
      R"("usage":{"prompt_tokens":12,"completion_tokens":3,"total_tokens":15}})";
  return reply;
}

ScriptedReply ScriptedReply::Stream(const std::vector<std::string>& deltas, StreamEnd end) {
  // `finish` is pasted in as raw JSON, so the caller passes null bare and "stop" with its own
  // quotes.
  auto event = [](std::string_view delta, std::string_view finish) {
    return R"(data: {"id":"chatcmpl-mock-1","object":"chat.completion.chunk","choices":[)"
           R"({"index":0,"delta":{"content":)" +
           boost::json::serialize(boost::json::string(delta)) + R"(},"finish_reason":)" +
           std::string(finish) + "}]}\n\n";
  };
  ScriptedReply reply;
  reply.content_type = "text/event-stream";
  reply.chunked = true;
  reply.pieces.push_back(R"(data: {"choices":[{"index":0,"delta":{"role":"assistant"}}]})"
                         "\n\n");
  for (const std::string& delta : deltas) reply.pieces.push_back(event(delta, "null"));
  if (end != StreamEnd::kCut) reply.pieces.push_back(event("", R"("stop")"));
  if (end == StreamEnd::kDone) reply.pieces.push_back("data: [DONE]\n\n");
  // Two deltas with kDone make five pieces: role, two deltas, finish, [DONE]. The joined body is
  // kept as well because Reply falls back on it when a drop cuts the reply short.
  for (const std::string& piece : reply.pieces) reply.body += piece;
  return reply;
}

// Shared by the accept thread, the connection threads and the test's own thread. A connection
// thread must not take `served_mu`: ReapFinished and the destructor join such threads while
// holding it, and the two would deadlock.
struct MockLlm::Impl {
  int listen_fd = -1;
  int stop_fd = -1;
  std::uint16_t port = 0;
  std::thread acceptor;

  struct Served {
    std::thread thread;
    std::atomic<bool> finished{false};
  };
  std::mutex served_mu;      // taken by the accept thread, WaitUntilIdle and the destructor
  // A list, because each thread keeps a reference to its own entry, which must stay put as others
  // come and go.
  std::list<Served> served;  // guarded by served_mu
  std::size_t serving = 0;   // guarded by mu: connections whose thread has not yet ended

  mutable std::mutex mu;
  mutable std::condition_variable changed;
  std::deque<ScriptedReply> queue;
  std::function<ScriptedReply(const RecordedRequest&)> responder;
  std::vector<RecordedRequest> requests;
  std::size_t accepted = 0;
  std::size_t closed_by_peer = 0;

  void Accept();
  void Serve(int fd, std::size_t number);
  std::optional<RecordedRequest> ReadRequest(Connection& conn, std::size_t number, bool& keep_alive,
                                             Wait& why);
  ScriptedReply NextReply(const RecordedRequest& request);
  Wait Reply(Connection& conn, const ScriptedReply& reply, bool keep_alive);
  void ReapFinished();
};

void MockLlm::Impl::Accept() {
  while (true) {
    pollfd fds[2] = {{listen_fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Head and body go out in separate writes; without this the second
    // waits on the peer's delayed acknowledgement.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::size_t number;
    {
      // Counted before the thread exists, so `serving` cannot read 0 while a connection is about
      // to be served. The first connection gets number 1.
      std::lock_guard lock(mu);
      number = ++accepted;
      ++serving;
    }
    // Held until slot.thread is assigned. A short connection can set `finished` before that, and a
    // ReapFinished from WaitUntilIdle would then join a thread object that is still empty.
    std::lock_guard served_lock(served_mu);
    ReapFinished();
    Served& slot = served.emplace_back();
    slot.thread = std::thread([this, fd, number, &slot] {
      Serve(fd, number);
      {
        // `finished` is set under the same lock that lowers `serving`, so once a waiter sees 0,
        // the threads counted so far can all be reaped.
        std::lock_guard lock(mu);
        slot.finished = true;
        --serving;
      }
      changed.notify_all();
    });
  }
}

// The caller must hold `served_mu`. Only threads that have marked themselves finished are joined,
// so this hardly waits.
void MockLlm::Impl::ReapFinished() {
  for (auto it = served.begin(); it != served.end();) {
    if (it->finished) {
      it->thread.join();
      it = served.erase(it);
    } else {
      ++it;
    }
  }
}

// `why` decides how the connection ends: kReady goes on to the next request, kPeerClosed is
// counted for WaitForClosedConnections, and kStopping closes without counting, whether the mock is
// being destroyed or the script asked for a drop.
void MockLlm::Impl::Serve(int fd, std::size_t number) {
  Connection conn(fd, stop_fd);
  Wait why = Wait::kReady;
  while (why == Wait::kReady) {
    bool keep_alive = true;
    std::optional<RecordedRequest> request = ReadRequest(conn, number, keep_alive, why);
    if (!request) break;
    const ScriptedReply reply = NextReply(*request);
    keep_alive = keep_alive && !reply.close;
    why = Reply(conn, reply, keep_alive);
    if (why == Wait::kReady && reply.drop == ScriptedReply::Drop::kAfterReply) {
      why = Wait::kStopping;
    }
    if (why == Wait::kReady && !keep_alive) break;
  }
  close(fd);
  if (why == Wait::kPeerClosed) {
    std::lock_guard lock(mu);
    ++closed_by_peer;
  }
  changed.notify_all();
}

std::optional<RecordedRequest> MockLlm::Impl::ReadRequest(Connection& conn, std::size_t number,
                                                          bool& keep_alive, Wait& why) {
  http::request_parser<http::string_body> parser;
  // Eager parsing lets one put() go on from the header into the body. The body limit is lifted
  // because Beast caps request bodies by default.
  parser.eager(true);
  parser.body_limit(boost::none);
  std::string raw;
  while (!parser.is_done()) {
    std::string& input = conn.input();
    boost::beast::error_code ec;
    std::size_t used = 0;
    if (!input.empty()) used = parser.put(boost::asio::buffer(input), ec);
    // Only the consumed bytes move to `raw`, so it holds exactly this request, and the start of a
    // pipelined one stays in `input`.
    raw.append(input, 0, used);
    input.erase(0, used);
    if (ec && ec != http::error::need_more) {
      why = Wait::kStopping;  // unparseable: give up on the connection
      return std::nullopt;
    }
    if (parser.is_done()) break;
    // Waiting for the peer is due only when the parser took nothing or took everything; otherwise
    // the rest of `input` is offered to it again first.
    if (used == 0 || input.empty()) {
      why = conn.Read();
      if (why != Wait::kReady) return std::nullopt;
    }
  }
  const auto& message = parser.get();
  RecordedRequest request;
  request.raw = std::move(raw);
  request.method = std::string(message.method_string());
  request.target = std::string(message.target());
  for (const auto& field : message) {
    request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
  }
  request.body = message.body();
  request.connection = number;
  keep_alive = message.keep_alive();
  {
    std::lock_guard lock(mu);
    // Recorded before a reply is chosen, so WaitForRequests can return while the answer is still
    // delayed or held back.
    requests.push_back(request);
  }
  changed.notify_all();
  return request;
}

ScriptedReply MockLlm::Impl::NextReply(const RecordedRequest& request) {
  std::function<ScriptedReply(const RecordedRequest&)> respond;
  {
    std::lock_guard lock(mu);
    if (!queue.empty()) {
      ScriptedReply reply = std::move(queue.front());
      queue.pop_front();
      return reply;
    }
    respond = responder;
  }
  // The responder runs unlocked: it may well call back into the mock.
  return respond ? respond(request) : ScriptedReply::Answer("ok");
}

// kReady means the whole reply went out and the connection can be reused; kStopping asks Serve to
// close it.
Wait MockLlm::Impl::Reply(Connection& conn, const ScriptedReply& reply, bool keep_alive) {
  if (Wait w = conn.Pause(reply.delay); w != Wait::kReady) return w;
  if (reply.drop == ScriptedReply::Drop::kBeforeStatus) return Wait::kStopping;

  const bool reset = reply.drop == ScriptedReply::Drop::kResetMidBody;
  const bool cut = reply.drop == ScriptedReply::Drop::kMidBody || reset;
  if (reset) conn.ArmReset();
  std::string_view body = reply.body;
  // Half, rounded down: 15 bytes leave 7. A cut reply ignores `pieces`, and when chunked it also
  // goes without its last chunk.
  if (cut) body = body.substr(0, body.size() / 2);

  if (Wait w = conn.Write(Head(reply, keep_alive)); w != Wait::kReady) return w;
  if (!reply.chunked) {
    if (Wait w = conn.Write(body); w != Wait::kReady) return w;
    if (cut) return Wait::kStopping;
    return reply.hold_open.count() > 0 ? Hold(conn, reply.hold_open) : Wait::kReady;
  }
  if (!reply.pieces.empty() && !cut) {
    for (std::size_t i = 0; i < reply.pieces.size(); ++i) {
      if (i > 0) {
        // No lock is held here, so the callback may call the mock. While it blocks, the stop
        // signal goes unseen and the destructor has to wait for it.
        if (reply.before_piece) reply.before_piece(i);
        if (Wait w = conn.Pause(reply.chunk_delay); w != Wait::kReady) return w;
      }
      if (Wait w = conn.Write(Chunk(reply.pieces[i])); w != Wait::kReady) return w;
    }
    if (reply.hold_open.count() > 0) return Hold(conn, reply.hold_open);
    return conn.Write(LastChunk());
  }
  // A 10-byte body with chunk_size 4 goes out as 4, 4 and 2. An empty body skips the loop and
  // sends only the last chunk.
  const std::size_t step =
      reply.chunk_size == 0 ? std::max<std::size_t>(body.size(), 1) : reply.chunk_size;
  for (std::size_t at = 0; at < body.size(); at += step) {
    if (at > 0) {
      if (Wait w = conn.Pause(reply.chunk_delay); w != Wait::kReady) return w;
    }
    if (Wait w = conn.Write(Chunk(body.substr(at, step))); w != Wait::kReady) return w;
  }
  if (cut) return Wait::kStopping;
  if (reply.hold_open.count() > 0) return Hold(conn, reply.hold_open);
  return conn.Write(LastChunk());
}

MockLlm::MockLlm() : impl_(std::make_unique<Impl>()) {
  impl_->stop_fd = eventfd(0, EFD_CLOEXEC);
  impl_->listen_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl_->stop_fd < 0 || impl_->listen_fd < 0) throw std::runtime_error("mock: no socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(impl_->listen_fd, SOMAXCONN) != 0 ||
      getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("mock: cannot listen on loopback");
  }
  impl_->port = ntohs(addr.sin_port);
  // Started last, since Accept reads the descriptors without a lock. The Impl pointer stays valid
  // because the destructor joins the thread before Impl is freed.
  impl_->acceptor = std::thread([impl = impl_.get()] { impl->Accept(); });
}

MockLlm::~MockLlm() {
  const std::uint64_t one = 1;
  // An eventfd nobody reads stays readable, so every poll that includes it wakes.
  [[maybe_unused]] const ssize_t n = write(impl_->stop_fd, &one, sizeof one);
  // The accept thread goes first so that `served` can gain no more entries; the descriptors are
  // closed last because the threads poll them until they end.
  impl_->acceptor.join();
  std::lock_guard served_lock(impl_->served_mu);
  for (auto& slot : impl_->served) slot.thread.join();
  close(impl_->listen_fd);
  close(impl_->stop_fd);
}

std::uint16_t MockLlm::port() const { return impl_->port; }

std::string MockLlm::url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/v1/chat/completions";
}

void MockLlm::Enqueue(ScriptedReply reply) {
  std::lock_guard lock(impl_->mu);
  impl_->queue.push_back(std::move(reply));
}

void MockLlm::SetResponder(std::function<ScriptedReply(const RecordedRequest&)> responder) {
  std::lock_guard lock(impl_->mu);
  impl_->responder = std::move(responder);
}

std::vector<RecordedRequest> MockLlm::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::size_t MockLlm::connections_accepted() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted;
}

bool MockLlm::WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->requests.size() >= n; });
}

bool MockLlm::WaitForClosedConnections(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  // Counts only closes noticed from the peer's side; connections the mock closed itself do not add
  // to it.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->closed_by_peer >= n; });
}

bool MockLlm::WaitUntilIdle(std::chrono::milliseconds timeout) {
  {
    std::unique_lock lock(impl_->mu);
    // A kept-alive connection counts as being served even when silent, so the client must close it
    // first. The timeout covers this wait only.
    if (!impl_->changed.wait_for(lock, timeout, [&] { return impl_->serving == 0; })) return false;
  }
  // Joining, not just the flag, is what proves a thread has let go of
  // everything, down to the bookkeeping that runs after its function returns.
  std::lock_guard served_lock(impl_->served_mu);
  impl_->ReapFinished();
  // False when a new connection came in between the two locks.
  return impl_->served.empty();
}

}  // namespace noven_test
