// One POST as it passes between the thread that asked for it and the driver
// thread that moves its bytes (curl_driver.h).
//
// The driver runs libcurl's callbacks, which only copy: the response head
// into the transfer once it is complete, each body piece into a bounded
// buffer. The asking thread runs the ResponseHandler on what was copied
// (Relay). When the buffer is full the transfer is paused until the asking
// thread has emptied it, so a slow handler holds back its own transfer and
// no other, and a transfer never holds more than about two pieces.
#ifndef PLATFORM_HTTP_TRANSFER_H_
#define PLATFORM_HTTP_TRANSFER_H_

#include <curl/curl.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/cancellation.h"
#include "platform/http_client.h"

namespace platform::http {

class CurlDriver;

class Transfer {
 public:
  // Takes ownership of `easy` and `request_headers`. `ctx` must outlive the
  // transfer's time with the driver.
  Transfer(const Context& ctx, CURL* easy, curl_slist* request_headers);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Points libcurl's header, body and pre-request callbacks at this
  // transfer, and its error text at error().
  void AttachCallbacks();

  // --- Driver side.
  const Context& context() const { return ctx_; }
  CURL* easy() const { return easy_; }
  // Receiving is paused until the asking thread has emptied the buffer.
  // libcurl reads a paused transfer's socket all the same when told it is
  // readable, and holds what it read in a copy, so the driver does not.
  bool receive_paused() const { return receive_paused_; }
  void Unpause();
  // The driver has removed and cleaned up the easy handle: nothing of
  // libcurl refers to this transfer any more. `detail` replaces libcurl's
  // error text when given (the transfer was ended by the driver).
  void End(CURLcode code, const char* detail = nullptr);

  // --- Asking side.
  // Hands the head and the body to `handler` as they arrive, until the
  // transfer has ended; asks `driver` to stop it early when the handler
  // declines or throws, and to resume it once its buffer is emptied.
  void Relay(const std::shared_ptr<Transfer>& self, ResponseHandler& handler, CurlDriver& driver);

  // After Relay: how the transfer went.
  struct Outcome {
    CURLcode code;
    bool status_arrived;  // a final status line and its headers came in
    bool stopped;         // the handler declined the rest: not a failure
    bool handler_failed;  // the handler threw
    bool replay_refused;  // libcurl wanted to send the request a second time
    std::string detail;   // libcurl's or the driver's error text, may be empty
  };
  Outcome outcome() const;

 private:
  using Header = std::pair<std::string, std::string>;

  static size_t OnHeaderLine(char* data, size_t size, size_t count, void* user);
  static size_t OnBodyPiece(char* data, size_t size, size_t count, void* user);
  static int OnBeforeRequest(void* user, char*, char*, int, int);

  void CollectHeader(std::string_view line);
  void CompleteHead(std::unique_lock<std::mutex>& lock);
  // Runs the handler; false when the rest of the transfer is not wanted.
  bool TellHead(ResponseHandler& handler, const std::vector<Header>& head, long status);
  bool TellBody(ResponseHandler& handler, std::string_view chunk);
  void Abandon(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Transfer>& self,
               CurlDriver& driver);

  const Context& ctx_;
  CURL* easy_;
  curl_slist* request_headers_;
  char error_[CURL_ERROR_SIZE] = {};

  // Touched by the driver's callbacks only.
  int attempts_ = 0;
  bool head_seen_ = false;
  bool receive_paused_ = false;
  std::vector<Header> collecting_;

  // Set on the asking thread only.
  bool told_status_ = false;
  bool stopped_ = false;
  bool handler_failed_ = false;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  // Guarded by mu_.
  bool head_ready_ = false;
  long status_ = 0;
  std::vector<Header> head_;
  std::string pending_;     // body bytes not yet handed to the handler
  bool paused_ = false;     // the driver paused the transfer on a full buffer
  bool abandoned_ = false;  // the asking side wants nothing more
  bool ended_ = false;
  CURLcode code_ = CURLE_OK;
  std::string detail_;
};

}  // namespace platform::http

#endif  // PLATFORM_HTTP_TRANSFER_H_
