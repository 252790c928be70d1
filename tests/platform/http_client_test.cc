#include "platform/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/crc.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "support/mock_llm.h"
#include "support/service.h"

namespace platform::http {
namespace {

using noven_test::MockLlm;
using noven_test::ScriptedReply;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Records what the client hands over and stops where told to.
class Recorder : public ResponseHandler {
 public:
  bool OnStatus(long s) override {
    ++status_calls;
    status = s;
    return !stop_at_status;
  }
  bool OnBody(std::string_view chunk) override {
    if (status_calls == 0) body_before_status = true;
    body += chunk;
    ++pieces;
    return stop_after_pieces < 0 || pieces < stop_after_pieces;
  }

  bool stop_at_status = false;
  int stop_after_pieces = -1;  // negative: read everything

  long status = -1;
  int status_calls = 0;
  bool body_before_status = false;
  std::string body;
  int pieces = 0;
};

ClientRequest JsonPost(std::string url, std::string body = "{}") {
  return ClientRequest{std::move(url), {{"Content-Type", "application/json"}}, std::move(body)};
}

std::shared_ptr<Context> Within(milliseconds timeout) {
  return Context::WithTimeout(Context::Background(), timeout);
}

std::string Describe(const std::expected<void, PostError>& result) {
  if (result) return "success";
  static constexpr const char* kNames[] = {"kBadRequest", "kNoResponse", "kBodyFailed"};
  return std::string(kNames[static_cast<int>(result.error().failure)]) + ": " + result.error().text;
}

// A gzip member holding `text` in one stored (uncompressed) deflate block:
// enough to prove that the client negotiates and undoes the coding.
std::string GzipStored(std::string_view text) {
  auto le = [](std::string& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  out.push_back('\x01');  // final block, stored
  le(out, static_cast<std::uint32_t>(text.size()), 2);
  le(out, static_cast<std::uint32_t>(~text.size()) & 0xffff, 2);
  out += text;
  boost::crc_32_type crc;
  crc.process_bytes(text.data(), text.size());
  le(out, crc.checksum(), 4);
  le(out, static_cast<std::uint32_t>(text.size()), 4);
  return out;
}

ScriptedReply Reply(int status, std::string body) {
  ScriptedReply reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

ScriptedReply Chunked(int status, std::string body, std::size_t chunk_size,
                      milliseconds chunk_delay = milliseconds(0)) {
  ScriptedReply reply = Reply(status, std::move(body));
  reply.chunked = true;
  reply.chunk_size = chunk_size;
  reply.chunk_delay = chunk_delay;
  return reply;
}

ScriptedReply Delayed(milliseconds delay) {
  ScriptedReply reply;
  reply.delay = delay;
  return reply;
}

ScriptedReply Dropped(ScriptedReply::Drop drop, std::string body) {
  ScriptedReply reply = Reply(200, std::move(body));
  reply.drop = drop;
  return reply;
}

ScriptedReply Gzipped(std::string_view text) {
  ScriptedReply reply = Reply(200, GzipStored(text));
  reply.headers = {{"Content-Encoding", "gzip"}};
  return reply;
}

class HttpClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { GlobalClientInit(); }
  MockLlm mock_;
};

TEST_F(HttpClientTest, DeliversStatusThenBodyAsItArrives) {
  struct Case {
    const char* name;
    ScriptedReply reply;
  };
  const std::string long_body(100 * 1024, 'x');
  std::vector<Case> cases = {
      {"plain 200", Reply(200, R"({"a":1})")},
      {"404 with a body", Reply(404, "not here")},
      {"201 empty body", Reply(201, "")},
      {"500 chunked", Chunked(500, "abcdefghij", 3)},
      {"large chunked body", Chunked(200, long_body, 7000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mock_.Enqueue(c.reply);
    Recorder rec;
    auto result = Post(*Within(milliseconds(10000)), JsonPost(mock_.url()), rec);
    ASSERT_TRUE(result) << Describe(result);
    EXPECT_EQ(rec.status_calls, 1) << "the status must be reported exactly once";
    EXPECT_EQ(rec.status, c.reply.status);
    EXPECT_FALSE(rec.body_before_status) << "body arrived before the status";
    EXPECT_EQ(rec.body, c.reply.body);
  }
}

TEST_F(HttpClientTest, SendsMethodTargetHeadersAndBodyAsGiven) {
  ClientRequest request{
      mock_.url() + "?api-version=1&x=a%20b",
      {{"Content-Type", "application/json"}, {"Authorization", "Bearer k3y "}, {"X-Empty", ""}},
      R"({"q":"hi"})"};
  Recorder rec;
  ASSERT_TRUE(Post(*Within(milliseconds(10000)), request, rec));
  ASSERT_EQ(mock_.requests().size(), 1u);
  const noven_test::RecordedRequest got = mock_.requests()[0];
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.target, "/v1/chat/completions?api-version=1&x=a%20b");
  EXPECT_EQ(got.Header("Content-Type"), "application/json") << "curl's form type not replaced";
  EXPECT_NE(got.raw.find("\r\nAuthorization: Bearer k3y \r\n"), std::string::npos)
      << "trailing space of a header value lost:\n"
      << got.raw;
  EXPECT_NE(got.raw.find("\r\nX-Empty:"), std::string::npos) << "empty header dropped";
  EXPECT_EQ(got.Header("Content-Length"), "10");
  EXPECT_EQ(got.Header("Transfer-Encoding"), "") << "the length must be declared, not chunked";
  EXPECT_EQ(got.body, R"({"q":"hi"})");
}

TEST_F(HttpClientTest, LargeBodyGoesWithoutExpectContinue) {
  const std::string body(2 * 1024 * 1024, 'b');
  Recorder rec;
  ASSERT_TRUE(Post(*Within(milliseconds(20000)), JsonPost(mock_.url(), body), rec));
  ASSERT_EQ(mock_.requests().size(), 1u);
  const noven_test::RecordedRequest got = mock_.requests()[0];
  EXPECT_EQ(got.Header("Expect"), "") << "libcurl's 100-continue handshake was not suppressed";
  EXPECT_EQ(got.Header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(got.body.size(), body.size());
  EXPECT_EQ(rec.status, 200);
}

TEST_F(HttpClientTest, HandlerStopsTheTransferWithoutFailure) {
  const std::string body(256 * 1024, 'z');
  {
    SCOPED_TRACE("stop at the status");
    mock_.Enqueue(Reply(500, body));
    Recorder rec;
    rec.stop_at_status = true;
    auto result = Post(*Within(milliseconds(10000)), JsonPost(mock_.url()), rec);
    EXPECT_TRUE(result) << Describe(result);
    EXPECT_EQ(rec.status, 500);
    EXPECT_EQ(rec.pieces, 0) << "the body was read after the handler declined it";
  }
  {
    SCOPED_TRACE("stop after the first piece");
    mock_.Enqueue(Chunked(200, "first-second", 6, milliseconds(200)));
    Recorder rec;
    rec.stop_after_pieces = 1;
    auto result = Post(*Within(milliseconds(10000)), JsonPost(mock_.url()), rec);
    EXPECT_TRUE(result) << Describe(result);
    EXPECT_EQ(rec.body, "first-");
  }
}

TEST_F(HttpClientTest, ReusesTheConnectionForSequentialCalls) {
  for (int i = 0; i < 3; ++i) {
    Recorder rec;
    auto result = Post(*Within(milliseconds(10000)), JsonPost(mock_.url()), rec);
    ASSERT_TRUE(result) << Describe(result);
  }
  EXPECT_EQ(mock_.connections_accepted(), 1u) << "each call opened its own connection";
}

TEST_F(HttpClientTest, UndoesAGzipContentCoding) {
  const std::string text = R"({"choices":[{"message":{"content":"unzipped"}}]})";
  mock_.Enqueue(Gzipped(text));
  Recorder rec;
  auto result = Post(*Within(milliseconds(10000)), JsonPost(mock_.url()), rec);
  ASSERT_TRUE(result) << Describe(result);
  EXPECT_EQ(rec.body, text);
  EXPECT_NE(mock_.requests()[0].Header("Accept-Encoding").find("gzip"), std::string::npos)
      << "gzip was not offered";
}

TEST_F(HttpClientTest, ClassifiesFailuresByHowFarTheExchangeGot) {
  struct Case {
    const char* name;
    ScriptedReply reply;
    milliseconds timeout;
    PostFailure want;
  };
  std::vector<Case> cases = {
      {"deadline while waiting for the status", Delayed(milliseconds(5000)), milliseconds(300),
       PostFailure::kNoResponse},
      {"deadline while reading a slow body", Chunked(200, "0123456789", 1, milliseconds(400)),
       milliseconds(600), PostFailure::kBodyFailed},
      {"closed before the status", Dropped(ScriptedReply::Drop::kBeforeStatus, ""),
       milliseconds(10000), PostFailure::kNoResponse},
      {"closed in the middle of the body",
       Dropped(ScriptedReply::Drop::kMidBody, std::string(1000, 'm')), milliseconds(10000),
       PostFailure::kBodyFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mock_.Enqueue(c.reply);
    Recorder rec;
    const auto started = Clock::now();
    auto result = Post(*Within(c.timeout), JsonPost(mock_.url()), rec);
    ASSERT_FALSE(result) << "expected a failure, got success";
    EXPECT_EQ(result.error().failure, c.want) << Describe(result);
    EXPECT_FALSE(result.error().text.empty());
    EXPECT_LT(Clock::now() - started, milliseconds(4000)) << "the deadline did not stop the call";
  }
}

TEST_F(HttpClientTest, CancellationStopsAWaitingCall) {
  mock_.Enqueue(Delayed(milliseconds(20000)));
  auto ctx = Context::WithCancel(Context::Background());
  Clock::time_point cancelled_at;
  std::thread canceller([&] {
    mock_.WaitForRequests(1, milliseconds(5000));
    cancelled_at = Clock::now();
    ctx->Cancel();
  });
  Recorder rec;
  auto result = Post(*ctx, JsonPost(mock_.url()), rec);
  const auto returned = Clock::now();
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().failure, PostFailure::kNoResponse) << Describe(result);
  // The reply is 20 s away; returning long before it shows the cancellation worked.
  EXPECT_LT(returned - cancelled_at, milliseconds(5000)) << "the call outlived its cancellation";
  EXPECT_TRUE(mock_.WaitForClosedConnections(1, milliseconds(5000)))
      << "the abandoned connection was not closed";
}

TEST_F(HttpClientTest, RefusesUnusableUrlsWithoutLeakingCredentials) {
  const std::string closed = std::to_string(noven_test::FreePort());
  struct Case {
    std::string url;
    PostFailure want;
  };
  std::vector<Case> cases = {
      {"ftp://127.0.0.1:" + closed + "/x", PostFailure::kNoResponse},
      {"localhost/no-scheme", PostFailure::kNoResponse},
      {"", PostFailure::kNoResponse},
      {"http://127.0.0.1:" + closed + "/refused", PostFailure::kNoResponse},
      {"http://alice:s3cr3tpw@127.0.0.1:" + closed + "/refused", PostFailure::kNoResponse},
      {"http://alice:s3cr3tpw@127.0.0.1:port/bad-port", PostFailure::kBadRequest},
      {"http://bad host/", PostFailure::kBadRequest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Recorder rec;
    ClientRequest request = JsonPost(c.url);
    request.headers.emplace_back("Authorization", "Bearer sk-topsecret");
    auto result = Post(*Within(milliseconds(10000)), request, rec);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().failure, c.want) << Describe(result);
    EXPECT_EQ(rec.status_calls, 0);
    for (const char* secret : {"s3cr3tpw", "alice", "sk-topsecret"}) {
      EXPECT_EQ(result.error().text.find(secret), std::string::npos)
          << "error text reveals a credential: " << result.error().text;
    }
  }
}

TEST_F(HttpClientTest, ContextAlreadyEndedSendsNothing) {
  auto cancelled = Context::WithCancel(Context::Background());
  cancelled->Cancel();
  auto expired = Context::WithTimeout(Context::Background(), milliseconds(0));
  for (const Context* ctx : {cancelled.get(), expired.get()}) {
    Recorder rec;
    auto result = Post(*ctx, JsonPost(mock_.url()), rec);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().failure, PostFailure::kNoResponse) << Describe(result);
  }
  EXPECT_EQ(mock_.connections_accepted(), 0u) << "a request went out under an ended context";
}

}  // namespace
}  // namespace platform::http
