// Serving over real sockets: keep-alive, pipelining, request bodies, the
// 100-continue exchange, leftovers after the handler and response framing.
#include <atomic>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "platform/http/server.h"
#include "platform/may_block.h"
#include "support/raw_http.h"
#include "platform/http/test_server.h"

namespace noven_test {
namespace {

using platform::http::Request;
using platform::http::ResponseWriter;

// Reads the whole body `piece` bytes at a time; the error text on failure.
std::string ReadBody(Request& r, std::size_t piece, std::string* error = nullptr) {
  std::string body;
  std::vector<char> buffer(piece);
  // Each Read ends in one of three ways: an error, 0 for the end of the body, or the count of
  // bytes placed at the front of `buffer`. Only that many bytes are appended, since the rest of
  // the buffer still holds older data.
  for (;;) {
    auto n = r.body->Read(buffer.data(), buffer.size());
    if (!n) {
      if (error) *error = n.error().message();
      // The bytes read before the failure are returned as well, so a caller that passes no `error`
      // cannot tell a cut body from a complete one.
      return body;
    }
    if (*n == 0) return body;
    body.append(buffer.data(), *n);
  }
}

// Answers "<method> <path> ?<query> [<body>]".
void Echo(ResponseWriter& w, Request& r) {
  std::string error;
  // Three bytes at a time makes even short bodies span several reads: "body2" takes at least two,
  // "hello world" at least four. The whole body is read before anything is written, so the status
  // can still be chosen.
  std::string body = ReadBody(r, 3, &error);
  if (!error.empty()) {
    // A failed read becomes a 400 whose body is the bare error text;
    // BodyReadFailuresAreReportedAndCloseTheConnection compares against exactly that.
    w.WriteHeader(400);
    w.Write(error);
    return;
  }
  w.Write(r.method + " " + r.path + " ?" + r.query + " [" + body + "]");
}

// All three requests leave in one Send, and the replies are then read one by one. A swapped
// answer, or a body byte taken for the start of the next request, shows up as a mismatch.
TEST(HttpServerTest, AnswersPipelinedRequestsInOrderOnOneConnection) {
  TestServer server(Echo);
  auto c = RawConnection::Connect(server.port());
  ASSERT_TRUE(c);
  // `%74` is an escaped "t", so the handler must see the decoded path "/healthz". The query is
  // expected apart from the path and without its question mark.
  ASSERT_TRUE(c->Send(BuildRequest("GET", "/one?a=1") + BuildRequest("POST", "/two", "body2") +
                      BuildRequest("PUT", "/heal%74hz")));
  const std::vector<std::string> want = {"GET /one ?a=1 []", "POST /two ? [body2]",
                                         "PUT /healthz ? []"};
  for (const std::string& body : want) {
    auto reply = c->ReadResponse(5s);
    ASSERT_TRUE(reply) << "no response for " << body;
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, body);
  }
  // Still open for more.
  ASSERT_TRUE(c->Send(BuildRequest("GET", "/four")));
  auto reply = c->ReadResponse(5s);
  ASSERT_TRUE(reply) << "connection was not kept alive";
  EXPECT_EQ(reply->body, "GET /four ? []");
}

// HTTP/1.1 keeps a connection unless told otherwise and HTTP/1.0 closes it unless told otherwise.
// The server names its choice in the Connection header only where it differs from the 1.1 default
// or where a 1.0 client asked to keep the connection.
TEST(HttpServerTest, KeepsOrClosesByVersionAndConnectionHeader) {
  struct Case {
    std::string name, request;
    bool handler_closes;
    bool kept;
    std::string connection_header;
  };
  const std::vector<Case> cases = {
      {"1.1 by default", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false, true, ""},
      {"1.1 asking to close", "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", false,
       false, "close"},
      {"1.0 by default", "GET / HTTP/1.0\r\n\r\n", false, false, "close"},
      {"1.0 asking to keep", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false, true,
       "keep-alive"},
      {"handler asks to close", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true, false, "close"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own server because the handler is fixed when the server is built; the
    // flag is copied into it.
    TestServer server([closes = c.handler_closes](ResponseWriter& w, Request&) {
      if (closes) w.SetHeader("Connection", "close");
      w.Write("ok");
    });
    auto conn = RawConnection::Connect(server.port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send(c.request));
    auto reply = conn->ReadResponse(5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "ok");
    EXPECT_EQ(reply->Header("Connection"), c.connection_header);
    // The header alone proves little, so the behaviour is tested too: a kept connection must
    // answer a second request, a closed one must really end.
    if (c.kept) {
      ASSERT_TRUE(conn->Send(c.request));
      EXPECT_TRUE(conn->ReadResponse(5s)) << "second request on a kept connection unanswered";
    } else {
      EXPECT_TRUE(conn->WaitClosed(5s)) << "connection left open";
    }
  }
}

// One connection serves all four cases in turn, so it also has to survive going from a request
// handled on the loop to one handled on the pool and on to the next.
TEST(HttpServerTest, RoutesThatNeverBlockRunOnTheLoopAndTheRestOnThePool) {
  struct Case {
    std::string name, request, body;
  };
  const std::vector<Case> cases = {
      {"never blocks, no body", BuildRequest("GET", "/loop"), "loop []"},
      {"never blocks, HEAD", "HEAD /loop HTTP/1.1\r\nHost: x\r\n\r\n", ""},
      // A body may have to be waited for: only a pool thread may wait.
      {"never blocks, with a body", BuildRequest("POST", "/loop", "abc"), "pool [abc]"},
      {"may block", BuildRequest("GET", "/pool"), "pool []"},
  };
  platform::http::ServerOptions options = ShortTimeouts([](ResponseWriter& w, Request& r) {
    // The handler asks which kind of thread it is running on and puts the answer in the response,
    // which is how the client learns where it ran.
    w.Write(std::string(platform::OnEventLoop() ? "loop" : "pool") + " [" + ReadBody(r, 16) + "]");
  });
  // The predicate looks at the path alone and says yes to POST /loop as well. That case still
  // expects "pool", so the server has to weigh the presence of a body by itself.
  options.never_blocks = [](const Request& r) { return r.path == "/loop"; };
  TestServer server(std::move(options));
  auto conn = RawConnection::Connect(server.port());
  ASSERT_TRUE(conn);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(conn->Send(c.request));
    // A HEAD reply may announce a length that no body follows. The reader has to be told, or it
    // would wait for bytes that never come. With no body to name the thread, this case checks only
    // that a 200 arrives.
    auto reply = conn->ReadResponse(5s, c.request.starts_with("HEAD"));
    ASSERT_TRUE(reply) << "no response";
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, c.body);
  }
}

TEST(HttpServerTest, BytesSentAfterAskingToCloseDoNotCostTheResponse) {
  // Closing a socket over unread input resets the connection, and a reset
  // throws away what the server has not yet sent. The response is larger
  // than the socket buffers, so the stray bytes arrive while the server is
  // still writing it, and part of it is still unsent when it closes.
  const std::string large(16 << 20, 'x');
  // The write time-out bounds the whole response. The short one the other
  // tests use is too little for 16 MiB on a loaded machine, and a response
  // dropped at the deadline would look like one lost to a reset.
  platform::http::ServerOptions options =
      ShortTimeouts([&large](ResponseWriter& w, Request&) { w.Write(large); });
  options.write_timeout = 60s;
  // The handler holds `large` by reference. The string is declared before the server and so
  // destroyed after it, which keeps the reference valid for as long as a handler can run.
  TestServer server(std::move(options));
  auto conn = RawConnection::Connect(server.port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send("GET /a HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  // The client reads nothing during this pause, so the socket buffers fill up and the write
  // stalls. Reading earlier would let the response drain away before the stray bytes are sent.
  std::this_thread::sleep_for(200ms);  // the server is blocked writing
  ASSERT_TRUE(conn->Send("stray bytes of a client that was told nothing more is read"));
  auto reply = conn->ReadResponse(5s);
  ASSERT_TRUE(reply) << "the response was lost";
  // Sizes are compared instead of contents, so a failure prints two numbers and not megabytes of
  // text.
  EXPECT_EQ(reply->body.size(), large.size()) << "the response was cut short";
  EXPECT_TRUE(conn->WaitClosed(5s)) << "connection left open";
}

TEST(HttpServerTest, BodyReaderDeliversTheBodyAsFramed) {
  struct Case {
    std::string name, request, body;
  };
  // `head` stops short of the blank line, so each case can add its own framing header before
  // ending the head. The "no framing" case adds nothing, and such a request has an empty body.
  const std::string head = "POST /p HTTP/1.1\r\nHost: x\r\n";
  // Chunk sizes are hexadecimal: "A" announces the ten bytes 0123456789. What follows the
  // semicolon in "3;name=v" and the trailer field after the last chunk are not part of the body,
  // so only "abc" may reach the handler.
  const std::vector<Case> cases = {
      {"content length", head + "Content-Length: 11\r\n\r\nhello world", "hello world"},
      {"zero length", head + "Content-Length: 0\r\n\r\n", ""},
      {"no framing", head + "\r\n", ""},
      {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n",
       "hello world"},
      {"chunked, upper-case coding and hex sizes",
       head + "Transfer-Encoding: Chunked\r\n\r\nA\r\n0123456789\r\n0\r\n\r\n", "0123456789"},
      {"chunked with extensions and trailer",
       head + "Transfer-Encoding: chunked\r\n\r\n3;name=v\r\nabc\r\n0\r\nX-Trailer: t\r\n\r\n",
       "abc"},
  };
  TestServer server(Echo);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = RawConnection::Connect(server.port());
    ASSERT_TRUE(conn);
    // Twice on one connection: the first body must be consumed exactly.
    ASSERT_TRUE(conn->Send(c.request + c.request));
    // The second round catches a reader that stops too early. Were "X-Trailer: t" left unread, for
    // example, it would be taken for the start of the next request.
    for (int i = 0; i < 2; ++i) {
      auto reply = conn->ReadResponse(5s);
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, 200);
      EXPECT_EQ(reply->body, "POST /p ? [" + c.body + "]");
    }
  }
}

// The client sends half the body and holds back the rest until the handler has reported its first
// Read. A Read that waited for all ten bytes would never report, and the test would fail before
// "world" is sent.
TEST(HttpServerTest, ReadReturnsWhatHasArrivedWithoutWaitingForMore) {
  struct Shared {
    std::atomic<bool> first_read_done{false};
  };
  // The handler and the test share ownership of the flag, so it stays valid whichever of them
  // finishes last, even when an assertion ends the test early.
  auto shared = std::make_shared<Shared>();
  platform::http::ServerOptions options = ShortTimeouts([shared](ResponseWriter& w, Request& r) {
    // The buffer could hold the whole ten-byte body, so a split result comes from when the bytes
    // arrived and not from lack of room.
    char buffer[64];
    std::string reads;
    for (;;) {
      auto n = r.body->Read(buffer, sizeof(buffer));
      if (!n || *n == 0) break;
      // The bar marks where each Read ended: "hello|world|" means two reads, while a single one
      // would give "helloworld|".
      reads += std::string(buffer, *n) + "|";
      shared->first_read_done = true;
    }
    w.Write(reads);
  });
  // The handler's second Read waits until the test has noticed the first and sent the rest. The
  // longer time-out keeps that gap from ending the body with an error on a slow machine.
  options.read_timeout = 5s;
  options.write_timeout = 5s;
  TestServer server(std::move(options));
  auto conn = RawConnection::Connect(server.port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nhello"));
  // Polls 500 times at 10 ms, so it gives up after about five seconds.
  for (int i = 0; i < 500 && !shared->first_read_done; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(shared->first_read_done) << "the first Read waited for the whole body";
  ASSERT_TRUE(conn->Send("world"));
  auto reply = conn->ReadResponse(5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, "hello|world|");
}

TEST(HttpServerTest, BodyReadFailuresAreReportedAndCloseTheConnection) {
  struct Case {
    std::string name, request;
    bool close_write;
    std::string error;
  };
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\n";
  // "zz" is not a hexadecimal size. In the second case the size 2 covers "ab", and the line end
  // due next is "XY" instead. The last two cases send four of the ten promised bytes and differ
  // only in whether the client then ends its sending side.
  const std::vector<Case> cases = {
      {"bad chunk size", head + "Transfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", false,
       "malformed chunked body"},
      {"chunk without its line end", head + "Transfer-Encoding: chunked\r\n\r\n2\r\nabXY0\r\n\r\n",
       false, "malformed chunked body"},
      {"peer closes mid-body", head + "Content-Length: 10\r\n\r\nhell", true, "connection closed"},
      {"body stalls", head + "Content-Length: 10\r\n\r\nhell", false, "read time-out"},
  };
  TestServer server(Echo);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = RawConnection::Connect(server.port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send(c.request));
    // Only the sending direction is shut, so the server sees the end of the input while the client
    // can still receive the 400.
    if (c.close_write) conn->ShutdownWrite();
    auto reply = conn->ReadResponse(5s);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->body, c.error);
    // After a broken body nobody can tell where the next request would begin, so the connection
    // cannot be reused.
    EXPECT_EQ(reply->Header("Connection"), "close");
    EXPECT_TRUE(conn->WaitClosed(5s));
  }
}

// The client holds back the body until it sees the interim response. Echo reads the body before it
// writes, so its first Read has to trigger the 100; otherwise both sides would wait for each
// other.
TEST(HttpServerTest, ContinueIsSentWhenTheHandlerFirstReads) {
  TestServer server(Echo);
  auto conn = RawConnection::Connect(server.port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send(
      "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  auto interim = conn->ReadResponse(5s);
  ASSERT_TRUE(interim) << "no 100 Continue";
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(conn->Send("hello"));
  auto reply = conn->ReadResponse(5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "POST /up ? [hello]");
  // The handler read the body to its end, so the exchange leaves the connection open as usual.
  EXPECT_EQ(reply->Header("Connection"), "");
}

TEST(HttpServerTest, NoContinueWhenTheHandlerDoesNotRead) {
  TestServer server([](ResponseWriter& w, Request&) {
    w.WriteHeader(405);
    w.Write("no");
  });
  auto conn = RawConnection::Connect(server.port());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->Send(
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  // This takes the first response on the wire. A 100 sent too eagerly would be picked up here and
  // fail the status check.
  auto reply = conn->ReadResponse(5s);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 405) << "the final response must come without a 100 before it";
  // The body was never asked for, so it cannot be skipped: the connection ends.
  EXPECT_EQ(reply->Header("Connection"), "close");
  EXPECT_TRUE(conn->WaitClosed(5s));
}

TEST(HttpServerTest, SmallUnreadBodyIsDrainedAndTheConnectionKept) {
  // The handler never touches `r.body`, so whatever is left of each request is for the server to
  // skip.
  TestServer server([](ResponseWriter& w, Request& r) { w.Write(r.path); });
  auto conn = RawConnection::Connect(server.port());
  ASSERT_TRUE(conn);
  // The chunk size 400 is hexadecimal for the 1024 bytes that follow. Skipping this body means
  // walking the chunks up to the zero one, as no length is announced.
  const std::string chunked_body =
      "POST /chunked HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" +
      std::string("400\r\n") + std::string(1024, 'c') + "\r\n0\r\n\r\n";
  ASSERT_TRUE(conn->Send(BuildRequest("POST", "/sized", std::string(10000, 'x')) + chunked_body +
                         BuildRequest("GET", "/after")));
  // Each path proves that the body before it was skipped to the byte: "/chunked" that of the sized
  // request, "/after" that of the chunked one.
  for (const char* path : {"/sized", "/chunked", "/after"}) {
    auto reply = conn->ReadResponse(5s);
    ASSERT_TRUE(reply) << "no response for " << path;
    EXPECT_EQ(reply->body, path);
    EXPECT_EQ(reply->Header("Connection"), "");
  }
}

TEST(HttpServerTest, LargeUnreadBodyClosesTheConnectionAfterTheResponse) {
  struct Case {
    std::string name, head, body;
  };
  const std::string big(4 << 20, 'x');
  std::string chunked;
  // Hexadecimal 10000 is 65536 bytes, so 64 chunks make 4 MiB, the same amount of data as the
  // sized case.
  for (int i = 0; i < 64; ++i) chunked += "10000\r\n" + std::string(0x10000, 'y') + "\r\n";
  chunked += "0\r\n\r\n";
  const std::vector<Case> cases = {
      {"sized",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n",
       big},
      {"chunked", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n", chunked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::http::ServerOptions options = ShortTimeouts([](ResponseWriter& w, Request& r) {
      char first[100];
      (void)r.body->Read(first, sizeof(first));
      w.Write("stopped early");
    });
    options.read_timeout = 5s;
    // The handler reads at most 100 bytes of 4 MiB. What remains is far beyond this 64 KiB limit,
    // so the server has to give up on the connection instead of draining it.
    options.drain_limit = 64 * 1024;
    TestServer server(std::move(options));
    auto conn = RawConnection::Connect(server.port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send(c.head));
    // The client keeps sending while the server answers and hangs up.
    std::thread sender([&conn, &c] { conn->Send(c.body); });
    auto reply = conn->ReadResponse(5s);
    EXPECT_TRUE(conn->WaitClosed(5s)) << "connection kept despite the unread body";
    // The join has to come before the ASSERT below. A failing ASSERT returns from the test, and
    // destroying a thread that was not joined ends the whole process. The thread also uses `conn`
    // and `c` by reference.
    sender.join();
    ASSERT_TRUE(reply) << "the response was lost in the close";
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "stopped early");
    EXPECT_EQ(reply->Header("Connection"), "close");
  }
}

TEST(HttpServerTest, ErrorDecidedBeforeTheBodyArrivesIsSentAtOnce) {
  struct Case {
    std::string name, request;
  };
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\n";
  // The cases differ in what is left after the handler's one-byte read: nothing that has arrived,
  // four bytes that have arrived with many more to come, or a chunked body whose length is still
  // unknown.
  const std::vector<Case> cases = {
      {"sized body, one byte sent", head + "Content-Length: 100\r\n\r\n{"},
      {"sized body, one piece of many sent", head + "Content-Length: 100000\r\n\r\n{\"a\":"},
      {"chunked body without its last chunk",
       head + "Transfer-Encoding: chunked\r\n\r\n1\r\n{\r\n"},
  };
  // The read time-out is far longer than any wait below: a response that
  // comes at all came without waiting for the missing body.
  platform::http::ServerOptions options = ShortTimeouts([](ResponseWriter& w, Request& r) {
    // One byte is there in every case, so this Read returns at once and any delay must come from
    // what the server does after the handler.
    char first;
    (void)r.body->Read(&first, 1);
    w.WriteHeader(400);
    w.Write("bad");
  });
  options.read_timeout = 60s;
  options.write_timeout = 60s;
  TestServer server(std::move(options));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = RawConnection::Connect(server.port());
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->Send(c.request));
    auto reply = conn->ReadResponse(5s);
    ASSERT_TRUE(reply) << "the response waited for the rest of the body";
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->body, "bad");
    EXPECT_EQ(reply->Header("Connection"), "close");
    EXPECT_TRUE(conn->WaitClosed(5s)) << "kept a connection whose body never ended";
  }
}

TEST(HttpServerTest, ResponseFraming) {
  struct Case {
    std::string name, method;
    unsigned status;
    std::string handler_body;
    std::string want_length;  // "" when absent
    std::string want_body;
  };
  // A HEAD reply announces the length a GET would have, such as 13 for the JSON error text, but
  // sends no body. A 204 or 304 carries neither, even though the handler wrote "ignored".
  const std::vector<Case> cases = {
      {"plain", "GET", 200, "hello", "5", "hello"},
      {"empty body", "GET", 200, "", "0", ""},
      {"HEAD keeps the length, drops the body", "HEAD", 200, "hello", "5", ""},
      {"HEAD of an error", "HEAD", 405, "{\"error\":\"x\"}", "13", ""},
      {"204 has no body", "GET", 204, "ignored", "", ""},
      {"304 has no body", "GET", 304, "ignored", "", ""},
      {"created", "POST", 201, "made", "4", "made"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestServer server([c](ResponseWriter& w, Request&) {
      // The value tries to smuggle in a second header. The carriage return and the line feed each
      // become a space, hence the two spaces expected below and no header called "Injected".
      w.SetHeader("X-Custom", "a\r\nInjected: yes");
      w.SetHeader("Content-Length", "999");  // the server frames the body itself
      w.WriteHeader(c.status);
      w.Write(c.handler_body);
    });
    auto conn = RawConnection::Connect(server.port());
    ASSERT_TRUE(conn);
    // The same request twice: stray body bytes would corrupt the second reply.
    const std::string request = BuildRequest(c.method, "/");
    ASSERT_TRUE(conn->Send(request + request));
    for (int i = 0; i < 2; ++i) {
      auto reply = conn->ReadResponse(5s, c.method == "HEAD");
      ASSERT_TRUE(reply);
      EXPECT_EQ(reply->status, static_cast<int>(c.status));
      EXPECT_EQ(reply->Header("Content-Length"), c.want_length);
      EXPECT_EQ(reply->body, c.want_body);
      EXPECT_EQ(reply->Header("X-Custom"), "a  Injected: yes");
      EXPECT_EQ(reply->Header("Injected"), "");
      // Only the shape of the date is checked, not its value: the pattern would accept day 99 or a
      // month called "Abc".
      EXPECT_TRUE(std::regex_match(
          reply->Header("Date"),
          std::regex(
              R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d [A-Z][a-z]{2} \d{4} \d\d:\d\d:\d\d GMT)")))
          << "Date: " << reply->Header("Date");
    }
  }
}

TEST(HttpServerTest, StatusLineCarriesTheStandardReason) {
  TestServer server([](ResponseWriter& w, Request& r) {
    // The query picks the status, so one server covers all cases: "/?404" makes the handler answer
    // 404.
    w.WriteHeader(static_cast<unsigned>(std::stoi(r.query)));
  });
  const std::vector<std::pair<int, std::string>> cases = {
      {200, "HTTP/1.1 200 OK\r\n"},
      {404, "HTTP/1.1 404 Not Found\r\n"},
      {413, "HTTP/1.1 413 Payload Too Large\r\n"},
      {502, "HTTP/1.1 502 Bad Gateway\r\n"},
      {504, "HTTP/1.1 504 Gateway Timeout\r\n"},
  };
  for (const auto& [status, line] : cases) {
    SCOPED_TRACE(status);
    auto conn = RawConnection::Connect(server.port());
    ASSERT_TRUE(conn);
    // Asking to close makes the server end the connection after the response, and that is what
    // stops the receive loop below.
    ASSERT_TRUE(conn->Send(
        BuildRequest("GET", "/?" + std::to_string(status), "", {{"Connection", "close"}})));
    // Bounds each recv to five seconds, so a connection left open cannot hang the test.
    const timeval bound{5, 0};
    ::setsockopt(conn->fd(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof(bound));
    std::string raw;
    char buffer[4096];
    for (;;) {
      ssize_t n = ::recv(conn->fd(), buffer, sizeof(buffer), 0);
      // Zero means the server closed and a negative value a time-out or error. Both end the loop,
      // and the check on the text received so far decides the outcome.
      if (n <= 0) break;
      raw.append(buffer, static_cast<std::size_t>(n));
    }
    EXPECT_TRUE(raw.starts_with(line)) << raw;
  }
}

}  // namespace
}  // namespace noven_test
