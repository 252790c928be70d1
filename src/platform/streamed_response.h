// A response that its handler streams: the head goes out when the handler
// asks, each piece as it comes, and the end of the body once the handler
// returns (see ResponseWriter for the contract handlers see).
#ifndef PLATFORM_STREAMED_RESPONSE_H_
#define PLATFORM_STREAMED_RESPONSE_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "platform/cancellation.h"
#include "platform/error.h"
#include "platform/http_server.h"
#include "platform/response_io.h"
#include "platform/shutdown_signal.h"
#include "platform/socket_stream.h"

namespace platform::http {

class StreamedResponse final : public ResponseStream {
 public:
  using Clock = std::chrono::steady_clock;
  using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

  // `parser` holds the request being answered; `context` is cancelled when
  // a write fails. `first_deadline` bounds the head; each later write must
  // end within `silence` of the one before it.
  StreamedResponse(SocketStream& stream, const Parser& parser, std::shared_ptr<Context> context,
                   const ShutdownSignal* shutdown, Clock::time_point first_deadline,
                   Clock::duration silence)
      : stream_(stream),
        parser_(parser),
        context_(std::move(context)),
        shutdown_(shutdown),
        deadline_(first_deadline),
        silence_(silence) {}

  Status Start(const ResponseWriter& w) override;
  Status Send(std::string_view piece) override;

  // Sends what the handler left unsent and ends the body. False when the
  // response could not be completed.
  bool Finish(const ResponseWriter& w);

  // Whether the connection may carry another request after this response.
  bool keep() const { return keep_; }

 private:
  Status Sent(bool ok);

  SocketStream& stream_;
  const Parser& parser_;
  std::shared_ptr<Context> context_;
  const ShutdownSignal* shutdown_;
  Clock::time_point deadline_;
  Clock::duration silence_;
  std::optional<StreamBody> body_;  // set once the head is written
  bool keep_ = false;
  std::optional<Error> failed_;
};

}  // namespace platform::http

#endif  // PLATFORM_STREAMED_RESPONSE_H_
