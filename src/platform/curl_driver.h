// Moves the bytes of every HTTP transfer in the process on one thread,
// through one libcurl multi handle whose sockets it watches with epoll.
//
// Why one thread: libcurl's easy interface keeps a private multi handle per
// easy handle, and with it a wake-up socket pair, so a blocking call costs
// two descriptors beyond its connection. Here a transfer costs its
// connection alone, and connections and DNS answers are cached once for the
// process. The socket interface (rather than curl_multi_poll and
// curl_multi_perform) is used because those walk every transfer on each
// wake-up, which does not scale to thousands in flight.
//
// Transfers end when libcurl is done with them, when their owner stops
// them, or when their context ends: contexts are checked every 100 ms, so
// a cancellation takes effect within that.
#ifndef PLATFORM_CURL_DRIVER_H_
#define PLATFORM_CURL_DRIVER_H_

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "platform/http_transfer.h"

namespace platform::http {

class CurlDriver {
 public:
  // The process-wide driver, started on first use. nullptr when it cannot
  // start now (no descriptor or thread to be had); a later call tries again.
  // libcurl must have been initialised.
  static CurlDriver* Get();

  // Takes the transfer's easy handle and runs it. When the transfer ends,
  // for whatever reason, the driver removes and cleans up the easy handle
  // and then calls transfer->End.
  void Start(std::shared_ptr<Transfer> transfer);
  // Ends a running transfer early; nothing if it has already ended.
  void Stop(std::shared_ptr<Transfer> transfer);
  // Lets a transfer paused by its body callback go on.
  void Resume(std::shared_ptr<Transfer> transfer);

 private:
  enum class Verb { kStart, kStop, kResume };
  struct Command {
    Verb verb;
    std::shared_ptr<Transfer> transfer;
  };
  using Clock = std::chrono::steady_clock;

  CurlDriver(CURLM* multi, CURLSH* share, int epoll_fd, int wake_fd);

  void Post(Command command);
  void Run();
  int WaitMillis(Clock::time_point now) const;
  void TakeCommands();
  void Carry(const Command& command);
  void Act(int fd, std::uint32_t events);
  void ReapFinished();
  void EndContextsThatAreDone();
  void Finish(CURL* easy, CURLcode code, const char* detail = nullptr);
  void UpdateConnectionLimit();

  static int OnSocket(CURL* easy, curl_socket_t fd, int what, void* self, void*);
  static int OnTimer(CURLM*, long timeout_ms, void* self);

  CURLM* const multi_;
  CURLSH* const share_;
  const int epoll_fd_;
  const int wake_fd_;

  std::mutex mu_;
  std::vector<Command> commands_;  // guarded by mu_

  // The driver thread's own.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> running_;
  std::unordered_map<curl_socket_t, CURL*> sockets_;  // watched, and whose
  std::vector<CURL*> unwatchable_;                    // epoll refused their socket
  std::optional<Clock::time_point> timer_due_;
  Clock::time_point next_context_check_;
  long connection_limit_ = -1;
};

}  // namespace platform::http

#endif  // PLATFORM_CURL_DRIVER_H_
