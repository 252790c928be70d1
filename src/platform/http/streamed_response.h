// A response that its handler streams: the head goes out when the handler
// asks, each piece as it comes, and the end of the body once the handler
// returns (see ResponseWriter for the contract handlers see).
#ifndef PLATFORM_HTTP_STREAMED_RESPONSE_H_
#define PLATFORM_HTTP_STREAMED_RESPONSE_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "platform/cancellation.h"
#include "platform/error.h"
#include "platform/http/heartbeat.h"
#include "platform/http/message.h"
#include "platform/http/response_io.h"
#include "platform/http/shutdown_signal.h"
#include "platform/http/socket_stream.h"

namespace platform::http {

class StreamedResponse final : public ResponseStream {
 public:
  using Clock = std::chrono::steady_clock;
  using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

  // `parser` holds the request being answered; `context` is cancelled when
  // a write fails. `first_deadline` bounds the head; each later write must
  // end within `silence` of the one before it.
  // Heartbeats run on `loop`, the connection's event loop; without one
  // (a default executor) the response cannot beat.
  StreamedResponse(SocketStream& stream, const Parser& parser, std::shared_ptr<Context> context,
                   const ShutdownSignal* shutdown, Clock::time_point first_deadline,
                   Clock::duration silence, boost::asio::any_io_executor loop = {})
      : stream_(stream),
        parser_(parser),
        context_(std::move(context)),
        shutdown_(shutdown),
        deadline_(first_deadline),
        silence_(silence),
        loop_(std::move(loop)) {}
  // Stops a heartbeat still running.
  ~StreamedResponse() override;

  Status Start(const ResponseWriter& w) override;
  Status Send(std::string_view piece) override;
  Status StartHeartbeat(const ResponseWriter& head, std::string_view piece,
                        std::chrono::milliseconds every) override;
  HeartbeatReport StopHeartbeat() override;

  // Sends what the handler left unsent and ends the body. False when the
  // response could not be completed.
  bool Finish(const ResponseWriter& w);

  // Whether the connection may carry another request after this response.
  bool keep() const { return keep_; }

 private:
  // This side's turn at the socket, shared with a heartbeat while one runs.
  struct Turn {
    bool started = false;
    std::string unsent;  // goes before anything else
  };
  Turn BeginWrite();
  void EndWrite(bool started, bool sent);
  ResponseFraming FramingFor(const ResponseWriter& w);
  Status Sent(bool ok);

  SocketStream& stream_;
  const Parser& parser_;
  std::shared_ptr<Context> context_;
  const ShutdownSignal* shutdown_;
  Clock::time_point deadline_;
  Clock::duration silence_;
  boost::asio::any_io_executor loop_;
  std::optional<StreamBody> body_;  // set once the head is written
  bool keep_ = false;
  std::optional<Error> failed_;
  std::shared_ptr<Heartbeat> beat_;  // while one runs
  StreamBody beat_body_ = StreamBody::kNone;  // how the beat's head frames the body
  std::string unsent_;  // what a stopped beat left for the next write
};

}  // namespace platform::http

#endif  // PLATFORM_HTTP_STREAMED_RESPONSE_H_
