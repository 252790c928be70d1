// Requests the server refuses before any handler sees them: malformed or
// ambiguous framing (the ground of request smuggling), bad targets and
// oversized header blocks.
#include <atomic>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/raw_http.h"
#include "platform/http/test_server.h"

namespace noven_test {
namespace {

using platform::http::Request;
using platform::http::ResponseWriter;

// The test and the handler hold the same count through a shared pointer. It is raised before the
// answer is written, so a client that has its reply finds the call already counted.
platform::http::Handler CountingHandler(std::shared_ptr<std::atomic<int>> calls) {
  return [calls](ResponseWriter& w, Request&) {
    ++*calls;
    w.Write("handled");
  };
}

TEST(HttpRefusalTest, RefusesWithoutReachingTheHandler) {
  struct Case {
    std::string name, request;
    int status;
  };
  // This begins with the line end of the last header field and the blank line, so the cases append
  // it straight to a field. The body is chunked. Read as Content-Length: 5 instead, it would be
  // "5\r\nhe", and "llo" onward would be taken for the next request, so a request naming both
  // framings is refused.
  const std::string body = "\r\n\r\n5\r\nhello\r\n0\r\n\r\n";
  // Codings other than a single "chunked" get 501, but a Content-Length beside a coding makes it
  // 400. The 501 cases name no Host either, so the coding is judged before that lack, which alone
  // would give 400. The NUL case passes its length, 21 bytes, because a string built from the bare
  // literal would end at the NUL.
  const std::vector<Case> cases = {
      {"garbage request line", "GARBAGE\r\n\r\n", 400},
      {"unknown version", "GET / HTTP/2.0\r\n\r\n", 400},
      {"header without a colon", "GET / HTTP/1.1\r\nHost x\r\n\r\n", 400},
      {"bare LF line ends", "GET / HTTP/1.1\nHost: x\n\n", 400},
      {"length then chunked",
       "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked" + body, 400},
      {"chunked then length",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5" + body, 400},
      {"other coding with length",
       "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello", 400},
      {"conflicting lengths",
       "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!", 400},
      {"length not a number", "POST / HTTP/1.1\r\nContent-Length: 5x\r\n\r\nhello", 400},
      {"gzip coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\nhello", 501},
      {"gzip then chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked" + body, 501},
      {"chunked twice in one field",
       "POST / HTTP/1.1\r\nTransfer-Encoding: chunked, chunked" + body, 501},
      {"codings in two fields",
       "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked" + body, 501},
      {"chunked in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked" + body, 400},
      {"NUL in the target", std::string("GET /a\0b HTTP/1.1\r\n\r\n", 21), 400},
      {"raw space in the target", "GET /a b HTTP/1.1\r\n\r\n", 400},
      {"control byte in the target", "GET /a\x01 HTTP/1.1\r\n\r\n", 400},
      {"DEL in the target", "GET /a\x7f HTTP/1.1\r\n\r\n", 400},
      {"tab in the target", "GET /a\tb HTTP/1.1\r\n\r\n", 400},
      {"bad percent escape", "GET /a%zz HTTP/1.1\r\n\r\n", 400},
      {"relative target", "GET healthz HTTP/1.1\r\n\r\n", 400},
      {"folded header line", "GET / HTTP/1.1\r\nX-A: one\r\n two\r\nHost: x\r\n\r\n", 400},
      {"folded with a tab", "GET / HTTP/1.1\r\nX-A: one\r\n\ttwo\r\n\r\n", 400},
  };
  auto calls = std::make_shared<std::atomic<int>>(0);
  TestServer server(CountingHandler(calls));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = RawConnection::Connect(server.port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send(c.request));
    auto reply = conn->ReadResponse(5s);
    ASSERT_TRUE(reply) << "no response";
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->Header("Connection"), "close");
    EXPECT_TRUE(conn->WaitClosed(5s)) << "connection left open after a refusal";
    // The count is not reset between cases, so one stray call fails this case and those after it.
    EXPECT_EQ(calls->load(), 0) << "the handler ran";
  }
}

// Two equal lengths agree on where the body ends, so "hello" is read and the handler runs once.
// The pair 5 and 6 in the test above leaves the end in doubt.
TEST(HttpRefusalTest, SameLengthTwiceIsNotAConflict) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  TestServer server(CountingHandler(calls));
  auto reply = HttpExchange(
      server.port(),
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(calls->load(), 1);
}

TEST(HttpRefusalTest, HostMustBeNamedOnceInHttp11) {
  struct Case {
    std::string name, request;
    int status;
  };
  // A repeated Host is refused even with the same value, in another letter case, with a field
  // between, or in HTTP/1.0. An empty Host still counts as named. The last case needs no
  // Connection field, as HTTP/1.0 closes by default.
  const std::vector<Case> cases = {
      {"1.1 without Host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"1.1 with two Host lines", "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n", 400},
      {"1.1 with two different hosts", "GET / HTTP/1.1\r\nHost: a\r\nX-B: 1\r\nhost: b\r\n\r\n",
       400},
      {"1.0 with two Host lines", "GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"1.1 with one Host", "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", 200},
      {"1.1 with an empty Host", "GET / HTTP/1.1\r\nHost:\r\nConnection: close\r\n\r\n", 200},
      {"1.0 without Host", "GET / HTTP/1.0\r\n\r\n", 200},
  };
  auto calls = std::make_shared<std::atomic<int>>(0);
  TestServer server(CountingHandler(calls));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls->store(0);
    auto conn = RawConnection::Connect(server.port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send(c.request));
    auto reply = conn->ReadResponse(5s);
    ASSERT_TRUE(reply) << "no response";
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(calls->load(), c.status == 200 ? 1 : 0);
    // Refused or not, each case ends its connection: a refusal by the
    // server, the others by asking.
    EXPECT_EQ(reply->Header("Connection"), "close");
    EXPECT_TRUE(conn->WaitClosed(5s)) << "connection left open";
  }
}

// Sends from another thread so that a server answering early cannot
// deadlock a client still busy sending.
std::optional<HttpReply> SendWhileReading(RawConnection& conn, const std::string& bytes) {
  // The thread borrows both references, so it must be joined before this function returns. The
  // result of Send is dropped: a server that refuses early may close before taking all the bytes,
  // and only the reply decides the test.
  std::thread sender([&conn, &bytes] { conn.Send(bytes); });
  auto reply = conn.ReadResponse(10s);
  // This comes before the join, so that a sender still stuck on bytes the server no longer reads
  // does not keep the join waiting.
  conn.ShutdownWrite();
  sender.join();
  return reply;
}

TEST(HttpRefusalTest, HeaderBlocksUpToTheLimitAreAccepted) {
  struct Case {
    std::string name;
    std::size_t header_bytes;
    int status;
  };
  const std::vector<Case> cases = {
      {"900 KiB", 900 * 1024, 200},
      {"just over 1 MiB", (1 << 20) + 100, 431},
      {"2 MiB", 2 << 20, 431},
  };
  auto calls = std::make_shared<std::atomic<int>>(0);
  platform::http::ServerOptions options = ShortTimeouts(CountingHandler(calls));
  options.read_timeout = 10s;
  options.write_timeout = 10s;
  TestServer server(std::move(options));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    calls->store(0);
    // Many ordinary lines, as a client with a pile of cookies would send.
    std::string request = "GET / HTTP/1.1\r\nHost: x\r\n";
    // One line is 1012 bytes, and whole lines are added until the size is reached, so a block can
    // overshoot a little. The 900 KiB case ends at 921959 bytes, still well under 1 MiB (1048576).
    const std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
    while (request.size() < c.header_bytes) request += line;
    request += "\r\n";
    auto conn = RawConnection::Connect(server.port());
    ASSERT_TRUE(conn);
    auto reply = SendWhileReading(*conn, request);
    ASSERT_TRUE(reply) << "no response";
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(calls->load(), c.status == 200 ? 1 : 0);
  }
}

// Refusals never reach a handler, so the server tells its owner of each
// one, for a log line and a count.
TEST(HttpRefusalTest, EachRefusalIsToldWithWhatWasReadOfIt) {
  struct Case {
    std::string name, request;
    unsigned status;
    std::string method, target;  // empty: the head was not read whole
  };
  // Once the head has been read whole, method and target are told as sent, with the query and even
  // a bad escape. A head over the limit gives neither, though its request line came first.
  const std::vector<Case> cases = {
      {"garbage request line", "GARBAGE\r\n\r\n", 400, "", ""},
      {"header block too large",
       "GET /big HTTP/1.1\r\nHost: x\r\nX-Filler: " + std::string(2048, 'f') + "\r\n\r\n", 431, "",
       ""},
      {"unknown coding", "POST /up?x=1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", 501,
       "POST", "/up?x=1"},
      {"no Host", "DELETE /s/1 HTTP/1.1\r\n\r\n", 400, "DELETE", "/s/1"},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400, "GET", "/a%zz"},
  };
  // The callback and the test may touch the list from different threads, so each access takes the
  // mutex.
  struct Told {
    std::mutex mu;
    std::vector<platform::http::RefusedRequest> refusals;
  };
  auto told = std::make_shared<Told>();
  auto calls = std::make_shared<std::atomic<int>>(0);
  platform::http::ServerOptions options = ShortTimeouts(CountingHandler(calls));
  options.header_limit = 1024;
  options.on_refused = [told](const platform::http::RefusedRequest& refused) {
    std::lock_guard lock(told->mu);
    told->refusals.push_back(refused);
  };
  TestServer server(std::move(options));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = RawConnection::Connect(server.port());
    ASSERT_TRUE(conn);
    auto reply = SendWhileReading(*conn, c.request);
    ASSERT_TRUE(reply) << "no response";
    ASSERT_EQ(reply->status, static_cast<int>(c.status));
    ASSERT_TRUE(WaitFor(
        [&] {
          std::lock_guard lock(told->mu);
          return !told->refusals.empty();
        },
        5s))
        << "the refusal was not told";
    // Held to the end of the case, because the reference to the first entry is valid only until
    // the list changes. Clearing the list then lets the next case expect exactly one entry again.
    std::lock_guard lock(told->mu);
    ASSERT_EQ(told->refusals.size(), 1u) << "told more than once";
    const platform::http::RefusedRequest& refused = told->refusals.front();
    EXPECT_EQ(refused.status, c.status);
    EXPECT_EQ(refused.method, c.method);
    EXPECT_EQ(refused.target, c.target);
    EXPECT_TRUE(std::regex_match(refused.peer, std::regex(R"(127\.0\.0\.1:\d+)"))) << refused.peer;
    told->refusals.clear();
  }
  EXPECT_EQ(calls->load(), 0) << "a refused request reached the handler";
}

// An operator's count of refusals must already hold a refusal its client
// has: told after sending, a slow observer (here 300 ms) was still counting
// when the client scraped, and the count missed it.
TEST(HttpRefusalTest, RefusalIsToldBeforeItIsSent) {
  auto told = std::make_shared<std::atomic<int>>(0);
  auto calls = std::make_shared<std::atomic<int>>(0);
  platform::http::ServerOptions options = ShortTimeouts(CountingHandler(calls));
  options.on_refused = [told](const platform::http::RefusedRequest&) {
    // Sleeping before counting makes a wrong order visible: a reply sent first would arrive while
    // the count is still 0.
    std::this_thread::sleep_for(300ms);
    told->fetch_add(1);
  };
  TestServer server(std::move(options));
  auto conn = RawConnection::Connect(server.port());
  ASSERT_TRUE(conn);
  auto reply = SendWhileReading(*conn, "GARBAGE\r\n\r\n");
  ASSERT_TRUE(reply) << "no response";
  EXPECT_EQ(reply->status, 400);
  // Read at once, without the wait used in the test above, since waiting would let a late count
  // pass.
  EXPECT_EQ(told->load(), 1) << "the refusal reached the client before it was told";
}

}  // namespace
}  // namespace noven_test
