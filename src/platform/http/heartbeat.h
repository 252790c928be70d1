// Keeps a quiet streamed response alive from its connection's event loop,
// with no thread of its own: whenever `every` passes with nothing sent on
// the response, the loop sends one prepared piece. While the response has
// not started, the first piece goes out behind the response's prepared
// head, which starts it.
//
// The loop never waits for the client. A piece that finds the socket's
// buffers full is skipped: bytes are on their way then anyway, which is
// all a keep-alive is for. A piece the socket takes only in part leaves its
// rest to the next writer, who must send it before anything else.
//
// The handler's thread writes to the same socket. It takes its turn with
// BeginWrite, writes outside any lock, and ends its turn with EndWrite; the
// loop sends nothing in between.
//
// Thread-safe: one lock guards the state, and it is never held across a
// wait for the network (the loop's sends never wait).
#ifndef PLATFORM_HTTP_HEARTBEAT_H_
#define PLATFORM_HTTP_HEARTBEAT_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/cancellation.h"

namespace platform::http {

class Heartbeat : public std::enable_shared_from_this<Heartbeat> {
 public:
  using Clock = std::chrono::steady_clock;

  struct Setup {
    boost::asio::any_io_executor loop;  // the connection's event loop
    int fd = -1;                        // non-blocking; open until Stop returns
    std::string head;                   // starts the response; "" once it has
    std::string piece;                  // one beat as it goes on the wire
    std::size_t piece_body_bytes = 0;   // the body bytes one beat carries
    std::chrono::milliseconds every{0};
    Clock::time_point last_sent;        // when the response last sent anything
    std::shared_ptr<Context> context;   // cancelled when a beat finds the client gone
  };

  // Starts beating; the first beat is due `every` after setup.last_sent.
  static std::shared_ptr<Heartbeat> Start(Setup setup);

  // The handler's turn at the socket.
  struct Turn {
    bool started = false;  // the response's head has gone out
    std::string unsent;    // the rest of a beat taken in part: it goes first
    Clock::time_point last_sent;
  };
  Turn BeginWrite();
  // Ends the turn: `started`, whether the head has now gone out; `sent`,
  // whether the write succeeded, which restarts the silence.
  void EndWrite(bool started, bool sent);

  struct Report {
    bool started_by_beat = false;  // a beat's head started the response
    bool started = false;
    std::size_t body_bytes = 0;    // of the beats sent, framing excluded
    std::string unsent;            // what the next writer must send first
    bool client_gone = false;      // a beat could not be sent
    Clock::time_point last_sent;
  };
  // Ends the beats: once it returns, the loop sends nothing more. Only the
  // first call reports.
  Report Stop();

  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;

 private:
  explicit Heartbeat(Setup setup);

  // On the loop.
  void Arm(Clock::time_point at);
  void OnTick();
  // On the loop, under mu_: tries to send one beat without waiting.
  void Beat(Clock::time_point now);

  const Setup setup_;
  boost::asio::steady_timer timer_;  // touched on the loop only

  std::mutex mu_;
  bool active_ = true;
  bool busy_ = false;  // the handler's thread holds its turn
  bool started_ = false;
  bool started_by_beat_ = false;
  bool client_gone_ = false;
  std::size_t body_bytes_ = 0;
  std::string unsent_;
  Clock::time_point last_sent_;
};

}  // namespace platform::http

#endif  // PLATFORM_HTTP_HEARTBEAT_H_
