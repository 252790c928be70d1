// Clients that misbehave on purpose, against the real binary: malformed
// framing, slow or idle connections by the thousand, pipelining, clients
// that vanish half-way, and a process out of descriptors.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/ask_probe.h"
#include "support/mock_llm.h"
#include "support/process_stats.h"
#include "support/raw_http.h"
#include "support/service.h"
#include "support/temp_dir.h"

namespace noven_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

std::string QuestionOf(const RecordedRequest& request) { return QuestionOfPayload(request.body); }

// Answers every call with "answer to <question>".
ScriptedReply EchoAnswer(const RecordedRequest& request) {
  return ScriptedReply::Answer("answer to " + QuestionOf(request));
}

// Replies are compared with this byte for byte, closing newline included. Nothing is escaped, so a
// session or answer passed in must need no JSON escaping.
std::string AnswerBody(const std::string& session, const std::string& answer) {
  return R"({"status":"ok","session_id":")" + session + R"(","answer":")" + answer + "\"}\n";
}

// Sends from another thread, so a server that answers before the request is
// complete cannot deadlock a client still busy sending.
std::optional<HttpReply> SendWhileReading(RawConnection& conn, const std::string& bytes) {
  // The thread borrows both arguments by reference, which holds because it is joined before the
  // return. Send's result is dropped: a server that refuses early may close while bytes are still
  // going out.
  std::thread sender([&conn, &bytes] { conn.Send(bytes); });
  auto reply = conn.ReadResponse(seconds(10));
  // Must come before the join: ending the write side also ends a Send still blocked on a peer that
  // has stopped reading, where the join alone could wait forever.
  conn.ShutdownWrite();
  sender.join();
  return reply;
}

// True when the peer has closed `conn` (or reset it) by now, without waiting.
bool ClosedByPeer(const RawConnection& conn) {
  pollfd p{conn.fd(), POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) <= 0) return false;
  char byte;
  // Poll has reported an event, and the peek tells which: 0 is an orderly close, -1 a reset, and 1
  // means unread data, which counts as open. The peeked byte stays in the socket.
  return ::recv(conn.fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0;
}

class HostileClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallSamplePrompts(dir_.path());
    llm_.SetResponder(EchoAnswer);
  }

  // The answer bound is raised past the 12 MiB answer that one test sends
  // to keep a response far larger than the socket buffers.
  void Start(std::optional<std::uint64_t> open_files_limit = std::nullopt) {
    service_ = Service::StartServing(dir_.path(), llm_.url(), open_files_limit,
                                     {{"NOVEN_MAX_ANSWER_BYTES", std::to_string(16 << 20)}});
  }

  std::optional<HttpReply> Ask(const std::string& session, const std::string& question) {
    return HttpExchange(service_->port(),
                        BuildRequest("POST", kAskPath, AskRequestBody(session, question)),
                        seconds(30));
  }

  // An ask that must succeed, with the answer the echoing endpoint gives.
  void ExpectServed(const std::string& session, const std::string& question) {
    auto reply = Ask(session, question);
    // A fatal assertion returns from this helper alone, not from the test that called it: it
    // guards the dereferences below, and the test goes on with the failure recorded.
    ASSERT_TRUE(reply.has_value()) << "no answer to an ordinary ask";
    EXPECT_EQ(reply->status, 200) << reply->body;
    EXPECT_EQ(reply->body, AnswerBody(session, "answer to " + question));
  }

  std::vector<noven::StoredMessage> History(const std::string& session) {
    return noven_test::ServiceHistory(dir_.path(), session);
  }

  // Members are destroyed in reverse order, so the service goes before the endpoint it calls and
  // the directory it was started on.
  TempDir dir_;
  MockLlm llm_;
  std::unique_ptr<Service> service_;
};

TEST_F(HostileClientTest, BadFramingIsRefusedBeforeTheAskHandler) {
  Start();
  const std::string body = AskRequestBody("hostile", "let me in");
  const std::string length = std::to_string(body.size());
  char size_hex[16];
  std::snprintf(size_hex, sizeof size_hex, "%zx", body.size());
  // Begins with the line end of the last header field, so the cases append it to a field that has
  // none. The chunk size is the body's true size in hex, 60 bytes giving "3c".
  const std::string chunked = "\r\n\r\n" + std::string(size_hex) + "\r\n" + body + "\r\n0\r\n\r\n";
  // The fields of a 2 MiB header block, in ordinary lines.
  std::string huge_block;
  // Each line is 10 + 1000 + 2 = 1012 bytes, so the loop stops after 2073 lines at 2,097,876
  // bytes. No single line is long, only the block.
  while (huge_block.size() < (2u << 20)) {
    huge_block += "X-Filler: " + std::string(1000, 'f') + "\r\n";
  }

  struct Case {
    std::string name;
    std::string request;
    int status;
  };
  const std::string post = "POST /api/v1/pendrava/ask HTTP/1.1\r\nHost: x\r\n";
  // The order matters: the check after the list picks the NUL case by index 5. "two different
  // lengths" sends one extra space, so enough bytes arrive whichever length a server believes. The
  // NUL literal needs its explicit length of 37 (25 + 1 + 9 + 2), since a plain C string would end
  // at the NUL.
  const std::vector<Case> cases = {
      {"length and chunked",
       post + "Content-Length: " + length + "\r\nTransfer-Encoding: chunked" + chunked, 400},
      {"chunked and length",
       post + "Transfer-Encoding: chunked\r\nContent-Length: " + length + chunked, 400},
      {"two different lengths",
       post + "Content-Length: " + length +
           "\r\nContent-Length: " + std::to_string(body.size() + 1) + "\r\n\r\n" + body + " ",
       400},
      {"gzip coding", post + "Transfer-Encoding: gzip\r\n\r\n" + body, 501},
      {"chunked in HTTP/1.0",
       "POST /api/v1/pendrava/ask HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked" + chunked,
       400},
      {"NUL in the path",
       std::string("POST /api/v1/pendrava/ask\0 HTTP/1.1\r\n", 37) +
           "Host: x\r\nContent-Length: " + length + "\r\n\r\n" + body,
       400},
      {"raw space in the path",
       "POST /api/v1/pendrava/ask /x HTTP/1.1\r\nHost: x\r\nContent-Length: " + length +
           "\r\n\r\n" + body,
       400},
      {"2 MiB header block", post + huge_block + "Content-Length: " + length + "\r\n\r\n" + body,
       431},
      {"2 MiB target",
       "POST /api/v1/pendrava/ask?" + std::string(2u << 20, 'q') +
           " HTTP/1.1\r\nHost: x\r\nContent-Length: " + length + "\r\n\r\n" + body,
       431},
      {"folded length field", post + "Content-Length:\r\n " + length + "\r\n\r\n" + body, 400},
      {"folded line after a field",
       post + "X-Note: a\r\n Content-Length: " + length + "\r\nContent-Length: " + length +
           "\r\n\r\n" + body,
       400},
  };
  // Proves that the NUL reached the request, at offset 25 right after the path. Without it the
  // case would send some other malformed line and could still get its 400.
  ASSERT_EQ(cases[5].request.find('\0'), std::string("POST /api/v1/pendrava/ask").size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = RawConnection::Connect(service_->port());
    ASSERT_TRUE(conn.has_value());
    auto reply = SendWhileReading(*conn, c.request);
    ASSERT_TRUE(reply.has_value()) << "no refusal came back";
    EXPECT_EQ(reply->status, c.status) << reply->body;
    EXPECT_EQ(reply->Header("Content-Type"), "text/plain; charset=utf-8")
        << "the reply came from the ask handler, not from the server's refusal";
    // After bad framing the start of the next request is unknown, so a reused connection could
    // turn leftover body bytes into a request.
    EXPECT_TRUE(conn->WaitClosed(seconds(5))) << "the connection stays open after a refusal";
  }
  EXPECT_TRUE(llm_.requests().empty()) << "a refused request reached the model";
  EXPECT_TRUE(History("hostile").empty()) << "a refused request stored something";
  ExpectServed("after", "still there?");
}

TEST_F(HostileClientTest, PipelinedAsksAreAnsweredInOrder) {
  Start();
  // Later questions are answered faster, so a server that ran them at once
  // would answer out of order.
  llm_.SetResponder([](const RecordedRequest& request) {
    ScriptedReply reply = EchoAnswer(request);
    const std::string question = QuestionOf(request);
    // q1 takes 600 ms, q2 300 and q3 none: run at once they would finish as q3, q2, q1; run in
    // turn they take at least 900 ms.
    reply.delay = milliseconds(question.ends_with("1") ? 600 : question.ends_with("2") ? 300 : 0);
    return reply;
  });
  struct Case {
    std::string session;
    bool half_close;  // the client sends its FIN right after the requests
  };
  for (const Case& c : {Case{"pipe-open", false}, Case{"pipe-fin", true}}) {
    SCOPED_TRACE(c.session);
    std::string batch;
    for (const char* q : {"q1", "q2", "q3"}) {
      batch += BuildRequest("POST", kAskPath, AskRequestBody(c.session, q));
    }
    batch += BuildRequest("GET", "/healthz");
    auto conn = RawConnection::Connect(service_->port());
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->Send(batch));
    // The FIN ends only the client's sending side. The server may meet the end of input with
    // requests still queued, and must answer them rather than take the client for gone.
    if (c.half_close) conn->ShutdownWrite();
    for (const char* q : {"q1", "q2", "q3"}) {
      auto reply = conn->ReadResponse(seconds(30));
      ASSERT_TRUE(reply.has_value()) << "no answer to " << q;
      EXPECT_EQ(reply->body, AnswerBody(c.session, std::string("answer to ") + q));
    }
    auto health = conn->ReadResponse(seconds(10));
    ASSERT_TRUE(health.has_value()) << "no answer to the pipelined health probe";
    EXPECT_EQ(health->body, R"({"status":"ok"})");

    // Replies in order do not prove that the asks ran in turn. The rows help: overlapping asks
    // could leave user:q1 and user:q2 side by side, ahead of the first answer.
    std::vector<std::string> stored;
    for (const auto& row : History(c.session)) stored.push_back(row.Role + ":" + row.Content);
    EXPECT_EQ(stored, (std::vector<std::string>{"user:q1", "assistant:answer to q1", "user:q2",
                                                "assistant:answer to q2", "user:q3",
                                                "assistant:answer to q3"}));
  }
}

TEST_F(HostileClientTest, BytesAfterTheAskInsideItsBodyAreNeverARequest) {
  Start();
  // The ask handler stops at the end of the first JSON value; what follows
  // inside the body must be dropped with it, however it looks.
  const std::string smuggled = BuildRequest("POST", kAskPath, AskRequestBody("smuggled", "q"));
  // The declared size, as a length or as a chunk size, covers the ask and the smuggled request
  // together, so the framing is valid and the tail belongs to the body.
  const std::string body = AskRequestBody("carrier", "q") + smuggled;
  char size_hex[16];
  std::snprintf(size_hex, sizeof size_hex, "%zx", body.size());
  struct Case {
    std::string name;
    std::string request;
  };
  const std::vector<Case> cases = {
      {"length-framed", BuildRequest("POST", kAskPath, body)},
      {"chunked",
       "POST /api/v1/pendrava/ask HTTP/1.1\r\nHost: x\r\n"
       "Transfer-Encoding: chunked\r\n\r\n" +
           std::string(size_hex) + "\r\n" + body + "\r\n0\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = RawConnection::Connect(service_->port());
    ASSERT_TRUE(conn.has_value());
    // The probe starts at the first byte past the body. If the server resumed right after the JSON
    // value, the second reply would belong to the smuggled ask instead of the probe.
    ASSERT_TRUE(conn->Send(c.request + BuildRequest("GET", "/healthz")));
    auto ask = conn->ReadResponse(seconds(30));
    ASSERT_TRUE(ask.has_value());
    EXPECT_EQ(ask->body, AnswerBody("carrier", "answer to q"));
    auto next = conn->ReadResponse(seconds(10));
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(next->body, R"({"status":"ok"})") << "the body's tail was served as a request";
  }
  EXPECT_TRUE(History("smuggled").empty());
  EXPECT_EQ(llm_.requests().size(), cases.size());
}

TEST_F(HostileClientTest, ClientsLeavingHalfWayDisturbNoOne) {
  Start();
  ExpectServed("warm", "warm up");
  const std::size_t threads = ThreadCount(service_->pid());

  // Gone in the middle of the body: the handler reads a cut body and the
  // request fails, whatever it makes of the cut.
  const std::string body = AskRequestBody("cut-body", "never finished");
  for (int i = 0; i < 20; ++i) {
    auto conn = RawConnection::Connect(service_->port());
    ASSERT_TRUE(conn.has_value());
    const std::string request = BuildRequest("POST", kAskPath, body);
    ASSERT_TRUE(conn->Send(request.substr(0, request.size() - body.size() / 2)));
  }
  ExpectServed("bystander", "after the cut bodies");

  // Gone in the middle of a response far larger than the socket buffers.
  const std::string big(12 << 20, 'x');
  llm_.Enqueue(ScriptedReply::Answer(big));
  {
    auto conn = RawConnection::Connect(service_->port());
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(conn->Send(BuildRequest("POST", kAskPath, AskRequestBody("cut-reply", "big"))));
    // Waiting for the first bytes shows that this ask has taken the queued reply; sent any
    // earlier, the bystander's ask could have got it.
    pollfd p{conn->fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 30000), 1) << "the big response never started";
    char some[4096];
    ASSERT_GT(::recv(conn->fd(), some, sizeof some, 0), 0);
    ExpectServed("bystander", "while a big response waits");
  }  // closed with most of the response unread: a reset
  ExpectServed("bystander", "after the reader left");

  EXPECT_TRUE(History("cut-body").empty()) << "a cut body was stored";
  const auto cut_reply = History("cut-reply");
  ASSERT_EQ(cut_reply.size(), 2u) << "the model answered, so both messages are kept";
  EXPECT_EQ(cut_reply[1].Content.size(), big.size());
  EXPECT_TRUE(Eventually([&] { return ThreadCount(service_->pid()) <= threads; }, seconds(15)))
      << "connection threads left behind: " << ThreadCount(service_->pid()) << " > " << threads;
}

TEST_F(HostileClientTest, SlowHeadersDoNotStopOtherClients) {
  Start();
  constexpr int kSlowClients = 200;
  std::vector<RawConnection> slow;
  for (int i = 0; i < kSlowClients; ++i) {
    auto conn = RawConnection::Connect(service_->port());
    ASSERT_TRUE(conn.has_value()) << "connection " << i << " refused";
    ASSERT_TRUE(conn->Send("POST /api/v1/pendrava/ask HTTP/1.1\r\nX-Slow: "));
    slow.push_back(std::move(*conn));
  }
  // Taken once the last client has connected, so the 20 s deadline below leaves even the youngest
  // twice the read time-out.
  const auto started = Clock::now();
  // One byte per connection every half second: never a whole header.
  std::atomic<bool> stop{false};
  // The thread walks `slow`, so the vector must stay unchanged until the join. No ASSERT may stand
  // directly in the test body in between either: its early return would destroy a joinable thread
  // and end the whole process.
  std::thread trickle([&] {
    while (!stop) {
      // Without MSG_NOSIGNAL, a send to a connection the service has closed would raise SIGPIPE
      // and kill the test. MSG_DONTWAIT keeps one full socket from holding up the other 199.
      // Failed sends are expected and ignored.
      for (RawConnection& conn : slow) ::send(conn.fd(), "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(milliseconds(500));
    }
  });

  for (int i = 0; i < 10; ++i) ExpectServed("busy", "question " + std::to_string(i));

  // The read time-out (10 s) covers the headers: trickling does not renew it.
  int closed = 0;
  for (RawConnection& conn : slow) {
    // All clients share one deadline: 12 s in, 8000 ms are left; 21 s in, the value would be -1000
    // and is raised to 1 ms, so a connection already closed can still be counted.
    const auto left =
        std::chrono::duration_cast<milliseconds>(started + seconds(20) - Clock::now());
    closed += conn.WaitClosed(std::max(left, milliseconds(1))) ? 1 : 0;
  }
  stop = true;
  trickle.join();
  EXPECT_EQ(closed, kSlowClients) << "slow clients kept their connections past the read time-out";
  EXPECT_EQ(llm_.requests().size(), 10u) << "a slow client's request reached the handler";
}

TEST_F(HostileClientTest, RunningOutOfDescriptorsBacksOffAndRecovers) {
  Start(/*open_files_limit=*/96);
  const std::string probe = BuildRequest("GET", "/healthz");
  // Kept-alive clients, each holding one of the service's descriptors, until
  // one is no longer accepted.
  std::vector<RawConnection> held;
  std::optional<RawConnection> starved;
  for (int i = 0; i < 200 && !starved; ++i) {
    auto conn = RawConnection::Connect(service_->port());
    ASSERT_TRUE(conn.has_value()) << "the kernel refused connection " << i;
    // The kernel completes the handshake and buffers the probe before the service accepts, so
    // connecting and sending can succeed while the service has no descriptor free. Only the
    // missing reply shows it.
    ASSERT_TRUE(conn->Send(probe));
    if (conn->ReadResponse(seconds(2)).has_value()) {
      held.push_back(std::move(*conn));
    } else {
      starved = std::move(conn);
    }
  }
  ASSERT_TRUE(starved.has_value()) << "200 connections never exhausted 96 descriptors";
  EXPECT_GT(held.size(), 50u) << "the service ran out of descriptors early";

  // Closing the held clients frees the service's descriptors. The starved client sends nothing
  // again: its first probe, still waiting, must now be answered.
  held.clear();
  auto reply = starved->ReadResponse(seconds(5));
  ASSERT_TRUE(reply.has_value()) << "the waiting client was not served once descriptors were free";
  EXPECT_EQ(reply->status, 200);
  ExpectServed("recovered", "served again?");
  EXPECT_EQ(service_->Stdout().find("didn't listen"), std::string::npos)
      << "serving ended: " << service_->Stdout();
}

TEST_F(HostileClientTest, EndlessChunkLineIsRefusedWithoutBufferingIt) {
  Start();
  auto conn = RawConnection::Connect(service_->port());
  ASSERT_TRUE(conn.has_value());
  // Reset before any request byte is sent, so the growth measured belongs to this request. The
  // peak can only rise from here, which keeps the unsigned subtraction at the end from wrapping.
  ASSERT_TRUE(ResetPeakRss(service_->pid()));
  const std::size_t rss_before = PeakRssKiB(service_->pid());
  // The chunk size 10 is hexadecimal, 16 bytes, but the line end that would start the chunk's data
  // never comes.
  ASSERT_TRUE(conn->Send(
      "POST /api/v1/pendrava/ask HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
      "10;name="));
  // A chunk extension that never ends, as fast as loopback carries it.
  std::atomic<std::size_t> sent{0};
  std::thread sender([&] {
    const std::string filler(1 << 20, 'a');
    while (sent < (256u << 20) && conn->Send(filler)) sent += filler.size();
  });
  auto reply = conn->ReadResponse(seconds(20));
  conn->ShutdownWrite();
  sender.join();
  ASSERT_TRUE(reply.has_value()) << "no response";
  // The headers were well formed, so this refusal is the ask's own JSON error, not the plain text
  // that the bad framing cases get.
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(reply->body,
            R"({"status":"error","error_code":"invalid_request","message":"invalid json format"})");
  EXPECT_LT(PeakRssKiB(service_->pid()) - rss_before, 32u * 1024)
      << "the service buffered the line: " << (sent >> 20) << " MiB were sent";
}

// Waits for the 60-second idle time-out, so it takes over a minute.
TEST_F(HostileClientTest, LongThousandsOfIdleConnectionsCloseAfterTheIdleTimeOut) {
  constexpr std::size_t kIdle = 2000;
  ASSERT_TRUE(RaiseOwnOpenFilesLimit(2 * kIdle + 256)) << "cannot hold enough descriptors";
  Start();
  const std::size_t threads = ThreadCount(service_->pid());
  const std::string probe = BuildRequest("GET", "/healthz");
  std::vector<RawConnection> idle;
  // This time and last_answer bracket every idle period: at first_answer + 50 s no connection can
  // have idled for 60 s yet, and by last_answer + 75 s each has had more than its 60.
  const auto first_answer = Clock::now();
  for (std::size_t i = 0; i < kIdle; ++i) {
    auto conn = RawConnection::Connect(service_->port());
    ASSERT_TRUE(conn.has_value()) << "connection " << i << " refused";
    ASSERT_TRUE(conn->Send(probe));
    auto reply = conn->ReadResponse(seconds(10));
    ASSERT_TRUE(reply.has_value()) << "no answer on connection " << i;
    idle.push_back(std::move(*conn));
  }
  const auto last_answer = Clock::now();
  ASSERT_LT(last_answer - first_answer, seconds(40)) << "too slow to test the idle time-out";

  ExpectServed("beside", "served beside the idle crowd");
  // An absolute wake-up time absorbs the set-up: after 12 s of connecting, this sleeps for about
  // 38 s.
  std::this_thread::sleep_until(first_answer + seconds(50));
  int closed_early = 0;
  // Looked at without waiting, so that 2000 checks fit into the 10 s left before the first
  // time-out is due.
  for (const RawConnection& conn : idle) closed_early += ClosedByPeer(conn) ? 1 : 0;
  EXPECT_EQ(closed_early, 0) << "kept-alive connections closed before the idle time-out";

  int closed = 0;
  for (RawConnection& conn : idle) {
    const auto left =
        std::chrono::duration_cast<milliseconds>(last_answer + seconds(75) - Clock::now());
    closed += conn.WaitClosed(std::max(left, milliseconds(1))) ? 1 : 0;
  }
  EXPECT_EQ(closed, static_cast<int>(kIdle)) << "idle connections outlived the idle time-out";
  EXPECT_TRUE(Eventually([&] { return ThreadCount(service_->pid()) <= threads; }, seconds(10)))
      << "threads left: " << ThreadCount(service_->pid()) << " > " << threads;
  ExpectServed("beside", "served after the crowd left");
}

}  // namespace
}  // namespace noven_test
