// A scripted chat-completions endpoint for tests: real HTTP/1.1 on loopback,
// each request recorded byte for byte, each reply scripted (status, body,
// delay, chunked delivery, a dropped connection).
#ifndef TESTS_SUPPORT_MOCK_LLM_H_
#define TESTS_SUPPORT_MOCK_LLM_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace noven_test {

struct RecordedRequest {
  std::string raw;  // the bytes as received: request line, headers, body
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;            // de-chunked when sent chunked
  std::size_t connection = 0;  // which accepted connection carried it (from 1)

  // First value of a header, any case; "" when absent.
  std::string Header(std::string_view name) const;
};

struct ScriptedReply {
  enum class Drop {
    kNone,
    kBeforeStatus,  // close the connection without answering
    kMidBody,       // send the head and part of the body, then close
    kResetMidBody,  // as kMidBody, but end with a reset (RST), not a FIN
    kAfterReply,    // send the whole reply, then close without announcing it
  };

  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // added to Content-Type
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};        // before the status line
  bool chunked = false;                      // Transfer-Encoding: chunked
  std::size_t chunk_size = 0;                // 0: the whole body in one chunk
  std::chrono::milliseconds chunk_delay{0};  // between chunks
  Drop drop = Drop::kNone;
  bool close = false;  // "Connection: close" and close after the reply
  // With chunked: the body is sent as these chunks, chunk_delay apart,
  // instead of being cut by chunk_size.
  std::vector<std::string> pieces;
  // Called on the mock's thread before piece `i` (from 1) is sent, so a
  // test can hold the rest of a stream back until it has seen the start.
  std::function<void(std::size_t i)> before_piece;
  // When set, the body is never ended: with chunked, no last (empty) chunk
  // follows the last piece; either way the connection then stays open,
  // silent, for this long (or until the peer closes it or the mock is
  // destroyed) and is closed without more. Endpoints behind some proxies
  // keep a finished reply's connection open like this, so a reader that
  // waits for the body's end rather than acting on what the body says
  // waits the whole time.
  std::chrono::milliseconds hold_open{0};

  // A 200 with a chat-completions body whose first choice says `content`.
  static ScriptedReply Answer(std::string_view content);

  // How a streamed reply ends.
  enum class StreamEnd {
    kDone,        // a piece with finish_reason "stop", then "data: [DONE]"
    kFinishOnly,  // the finish_reason piece, and no [DONE]
    kCut,         // neither: the body just ends
  };
  // A 200 text/event-stream, one event per delta, each in its own chunk.
  static ScriptedReply Stream(const std::vector<std::string>& deltas,
                              StreamEnd end = StreamEnd::kDone);
};

class MockLlm {
 public:
  // Listens on 127.0.0.1 on a free port and serves at once.
  MockLlm();
  ~MockLlm();
  MockLlm(const MockLlm&) = delete;
  MockLlm& operator=(const MockLlm&) = delete;

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>/v1/chat/completions"
  std::string url() const;

  // Replies are taken in order; when none is queued, the responder (if set)
  // or else the default (Answer("ok")) answers.
  void Enqueue(ScriptedReply reply);
  void SetResponder(std::function<ScriptedReply(const RecordedRequest&)> responder);

  std::vector<RecordedRequest> requests() const;
  std::size_t connections_accepted() const;
  // Waits until at least `n` requests have arrived.
  bool WaitForRequests(std::size_t n, std::chrono::milliseconds timeout) const;
  // Waits until every accepted connection has been closed by the peer.
  bool WaitForClosedConnections(std::size_t n, std::chrono::milliseconds timeout) const;
  // Waits until no connection is being served and every thread that served
  // one has ended. A test that changes something process-wide, such as the
  // descriptor limit, calls this first so the mock's threads are not caught
  // half-way by it.
  bool WaitUntilIdle(std::chrono::milliseconds timeout);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace noven_test

#endif  // TESTS_SUPPORT_MOCK_LLM_H_
