// The events of a streamed ask: keep-alives armed as the response's
// heartbeat with the event stream's own head, and the route told whether
// the response has started, by an event or by a keep-alive.
#include "noven/event_stream.h"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace noven_test {
namespace {

using namespace std::chrono_literals;
using platform::http::ResponseWriter;

// A connection's side that records what the stream asks of it; whether a
// keep-alive went out before the beats stopped is the test's to say.
class BeatingStream final : public platform::http::ResponseStream {
 public:
  platform::Status Start(const ResponseWriter&) override {
    log.push_back("start");
    return {};
  }
  platform::Status Send(std::string_view bytes) override {
    log.push_back("send " + std::string(bytes));
    return {};
  }
  platform::Status StartHeartbeat(const ResponseWriter& h, std::string_view p,
                                  std::chrono::milliseconds e) override {
    head = h;
    piece = p;
    every = e;
    log.push_back("beat");
    return {};
  }
  HeartbeatReport StopHeartbeat() override {
    log.push_back("stop");
    return beat_started ? HeartbeatReport{true, piece.size()} : HeartbeatReport{};
  }

  bool beat_started = false;
  std::optional<ResponseWriter> head;
  std::string piece;
  std::chrono::milliseconds every{0};
  std::vector<std::string> log;
};

TEST(EventStreamTest, ArmsKeepAlivesWithTheEventStreamsHead) {
  BeatingStream stream;
  ResponseWriter w(&stream);
  w.SetHeader("Content-Type", "application/json");
  w.SetHeader("X-Request-Id", "r-1");
  noven::EventStream events(w, 15s);

  ASSERT_TRUE(stream.head) << "no keep-alive was armed";
  EXPECT_EQ(stream.piece, ": keep-alive\n\n");
  EXPECT_EQ(stream.every, 15s);
  EXPECT_EQ(stream.head->status(), 200u);
  EXPECT_EQ(stream.head->Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(stream.head->Header("Cache-Control"), "no-store");
  EXPECT_EQ(stream.head->Header("X-Accel-Buffering"), "no");
  EXPECT_EQ(stream.head->Header("X-Request-Id"), "r-1") << "the route's own headers were lost";
  EXPECT_FALSE(w.status_written()) << "arming the keep-alive decided the route's status";
}

TEST(EventStreamTest, TellsWhetherTheResponseStarted) {
  struct Case {
    std::string name;
    bool keep_alive_sent;  // a keep-alive went out before the beats stopped
    bool delta_sent;
    bool started;
  };
  const Case cases[] = {
      {"nothing sent", false, false, false},
      {"a keep-alive started it", true, false, true},
      {"a delta started it", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BeatingStream stream;
    stream.beat_started = c.keep_alive_sent;
    ResponseWriter w(&stream);
    noven::EventStream events(w, 15s);
    if (c.delta_sent) events.OnDelta("hi");
    events.StopKeepAlive();
    EXPECT_EQ(events.started(), c.started);
    EXPECT_EQ(w.streaming(), c.started);
    if (c.keep_alive_sent) {
      EXPECT_EQ(w.Header("Content-Type"), "text/event-stream");
      EXPECT_EQ(w.streamed_bytes(), stream.piece.size()) << "the keep-alive's bytes went uncounted";
    }
  }
}

TEST(EventStreamTest, TheLastEventFollowsTheEndOfTheKeepAlives) {
  BeatingStream stream;
  ResponseWriter w(&stream);
  noven::EventStream events(w, 15s);
  events.OnDelta("a");
  events.StopKeepAlive();
  ASSERT_TRUE(events.Finish("done", "{}"));
  std::vector<std::string> order;
  for (const std::string& step : stream.log) {
    if (step != "start") order.push_back(step);
  }
  const std::vector<std::string> expected = {
      "beat", "send event: delta\ndata: {\"content\":\"a\"}\n\n", "stop",
      "send event: done\ndata: {}\n\n"};
  EXPECT_EQ(order, expected);
}

}  // namespace
}  // namespace noven_test
