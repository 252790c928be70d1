/*
 * Checks the bytes that go out ahead of a response body. A ResponseWriter is filled as a handler
 * would fill it, and the encoder turns it and the framing flags into a head and a word on whether
 * body bytes follow. The table test runs both encoder functions over the same cases, with the date
 * fixed so that heads compare exactly. The other tests cover the date the encoder adds by itself
 * and how date texts follow the clock.
 */
#include "platform/http/response_io.h"

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using platform::http::BufferedResponse;
using platform::http::EncodeResponse;
using platform::http::HttpDate;
using platform::http::LayOutResponse;
using platform::http::ResponseFraming;
using platform::http::ResponseWriter;

constexpr char kDate[] = "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n";

// A writer dated by its handler, so that the head is the same whenever the
// test runs.
ResponseWriter Dated() {
  ResponseWriter w;
  w.SetHeader("Date", "Sun, 06 Nov 1994 08:49:37 GMT");
  return w;
}

TEST(EncodeResponseTest, LaysOutTheHeadByteForByte) {
  struct Case {
    std::string name;
    ResponseWriter w;
    // As the cases use them, the flags are, in order, a HEAD request, an HTTP/1.0 client and a
    // connection kept alive. {} stands for an HTTP/1.1 request kept alive.
    ResponseFraming framing;
    std::string head;
    bool send_body;
  };
  std::vector<Case> cases;
  {
    ResponseWriter w = Dated();
    w.SetHeader("Content-Type", "application/json");
    w.SetHeader("X-Request-Id", "abc");
    w.Write("{\"status\":\"ok\"}");
    cases.push_back({"kept alive, HTTP/1.1: no Connection", std::move(w), {},
                     std::string("HTTP/1.1 200 OK\r\n") + kDate +
                         "Content-Type: application/json\r\nX-Request-Id: abc\r\n"
                         "Content-Length: 15\r\n\r\n",
                     true});
  }
  {
    ResponseWriter w = Dated();
    w.Write("bye");
    cases.push_back({"closing", std::move(w), {false, false, false},
                     std::string("HTTP/1.1 200 OK\r\n") + kDate +
                         "Content-Length: 3\r\nConnection: close\r\n\r\n",
                     true});
  }
  {
    ResponseWriter w = Dated();
    w.Write("hi");
    cases.push_back({"HTTP/1.0 client kept alive", std::move(w), {false, true, true},
                     std::string("HTTP/1.1 200 OK\r\n") + kDate +
                         "Content-Length: 2\r\nConnection: keep-alive\r\n\r\n",
                     true});
  }
  {
    ResponseWriter w = Dated();
    w.Write("body");
    cases.push_back({"HEAD: the body's length, not its bytes", std::move(w), {true, false, true},
                     std::string("HTTP/1.1 200 OK\r\n") + kDate + "Content-Length: 4\r\n\r\n",
                     false});
  }
  {
    ResponseWriter w = Dated();
    w.WriteHeader(204);
    cases.push_back({"204 has no Content-Length", std::move(w), {},
                     std::string("HTTP/1.1 204 No Content\r\n") + kDate + "\r\n", false});
  }
  {
    ResponseWriter w = Dated();
    w.WriteHeader(200);
    cases.push_back({"empty body: length 0, nothing to send", std::move(w), {},
                     std::string("HTTP/1.1 200 OK\r\n") + kDate + "Content-Length: 0\r\n\r\n",
                     false});
  }
  {
    ResponseWriter w = Dated();
    w.WriteHeader(799);
    cases.push_back({"a status without a reason phrase", std::move(w), {},
                     std::string("HTTP/1.1 799 Status 799\r\n") + kDate +
                         "Content-Length: 0\r\n\r\n",
                     false});
  }
  {
    ResponseWriter w = Dated();
    // The 799 above is kept, with a phrase made from its number. 42 does not have the three digits
    // a status line needs, so the whole status is replaced.
    w.WriteHeader(42);
    cases.push_back({"a status out of range is sent as 500", std::move(w), {},
                     std::string("HTTP/1.1 500 Internal Server Error\r\n") + kDate +
                         "Content-Length: 0\r\n\r\n",
                     false});
  }
  {
    ResponseWriter w = Dated();
    // Framing fields set by the handler are dropped, even in lower case. The length sent is that
    // of "ok", 2 and not 99.
    w.SetHeader("Content-Length", "99");
    w.SetHeader("transfer-encoding", "chunked");
    w.SetHeader("Connection", "keep-alive");
    w.SetHeader("Bad Name", "x");
    w.SetHeader("", "x");
    // The length is given so that the NUL and the b after it are kept. CR, LF and NUL each become
    // one space, which leaves the injected text inside the value and not on a line of its own.
    w.SetHeader("X-Split", std::string("a\r\nInjected: 1\0b", 16));
    w.Write("ok");
    cases.push_back({"framing and invalid names dropped, line breaks flattened", std::move(w),
                     {},
                     std::string("HTTP/1.1 200 OK\r\n") + kDate +
                         "X-Split: a  Injected: 1 b\r\nContent-Length: 2\r\n\r\n",
                     true});
  }
  // One buffer for every case, as a connection keeps one for all its
  // answers: each head replaces the one before, longer or shorter.
  std::string reused;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const BufferedResponse encoded = EncodeResponse(c.w, c.framing);
    EXPECT_EQ(encoded.head, c.head);
    EXPECT_EQ(encoded.send_body, c.send_body);
    EXPECT_EQ(LayOutResponse(c.w, c.framing, reused), c.send_body);
    EXPECT_EQ(reused, c.head) << "laid out over an earlier head";
  }
}

TEST(EncodeResponseTest, DatesAResponseWhoseHandlerDidNot) {
  ResponseWriter w;
  w.SetHeader("Content-Type", "text/plain");
  w.Write("x");
  const std::string head = EncodeResponse(w, {}).head;
  // The clock sets this date, so only its shape is checked. Its place is fixed: after the
  // handler's field and before Content-Length.
  const std::regex layout(
      "HTTP/1\\.1 200 OK\r\nContent-Type: text/plain\r\n"
      "Date: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d [A-Z][a-z]{2} \\d{4} \\d\\d:\\d\\d:\\d\\d GMT\r\n"
      "Content-Length: 1\r\n\r\n");
  EXPECT_TRUE(std::regex_match(head, layout)) << head;
}

TEST(HttpDateTest, FollowsTheSecondAcrossItsCache) {
  const std::chrono::system_clock::time_point second{784111777s};  // 1994-11-06 08:49:37
  EXPECT_EQ(HttpDate(second), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The fraction is cut off, not rounded up to the next second.
  EXPECT_EQ(HttpDate(second + 999ms), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(HttpDate(second + 1s), "Sun, 06 Nov 1994 08:49:38 GMT");
  // The hour goes from 08 to 07 while day and weekday move on, so a kept text with only its
  // seconds renewed would fail.
  EXPECT_EQ(HttpDate(second + 23h), "Mon, 07 Nov 1994 07:49:37 GMT");
  // Time may also step back: an earlier second must give its own text again, not the last one
  // made.
  EXPECT_EQ(HttpDate(second), "Sun, 06 Nov 1994 08:49:37 GMT");
}

}  // namespace
