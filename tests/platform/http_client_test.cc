#include "platform/http_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/crc.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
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
  void OnHeader(std::string_view name, std::string_view value) override {
    if (status_calls > 0) header_after_status = true;
    headers.emplace_back(name, value);
  }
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
  std::vector<std::pair<std::string, std::string>> headers;
  bool header_after_status = false;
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
  {
    SCOPED_TRACE("stop after the first piece of a body far larger than what is buffered");
    mock_.Enqueue(Reply(200, std::string(4 * 1024 * 1024, 'L')));
    Recorder rec;
    rec.stop_after_pieces = 1;
    auto result = Post(*Within(milliseconds(10000)), JsonPost(mock_.url()), rec);
    EXPECT_TRUE(result) << Describe(result);
    EXPECT_EQ(rec.pieces, 1) << "the body was handed on after the handler declined it";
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

// Numbers in a row: any piece lost, doubled or reordered shows.
std::string Numbered(std::size_t bytes) {
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) out += std::to_string(i) + ",";
  out.resize(bytes);
  return out;
}

// Takes its time over every piece, as a handler that does real work may.
class SlowRecorder : public Recorder {
 public:
  bool OnBody(std::string_view chunk) override {
    std::this_thread::sleep_for(std::chrono::microseconds(300));
    return Recorder::OnBody(chunk);
  }
};

const std::string* FindHeader(const Recorder& rec, std::string_view name) {
  for (const auto& [n, v] : rec.headers) {
    if (n == name) return &v;
  }
  return nullptr;
}

TEST_F(HttpClientTest, PassesTheFinalHeadersBeforeTheStatus) {
  struct Case {
    const char* name;
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    bool stop_at_status;
    std::vector<std::pair<std::string, std::string>> want;
  };
  std::vector<Case> cases = {
      {"429 declined at the status", 429, {{"Retry-After", "7"}}, true, {{"Retry-After", "7"}}},
      {"503 with a date",
       503,
       {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}},
       true,
       {{"Retry-After", "Wed, 21 Oct 2026 07:28:00 GMT"}}},
      {"200 read to the end",
       200,
       {{"X-Request-Id", "abc"}, {"x-lower", "kept as sent"}},
       false,
       {{"X-Request-Id", "abc"}, {"x-lower", "kept as sent"}}},
      {"value with surrounding blanks",
       200,
       {{"X-Padded", "  inner  value\t"}},
       false,
       {{"X-Padded", "inner  value"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReply reply = Reply(c.status, "body");
    reply.headers = c.headers;
    mock_.Enqueue(reply);
    Recorder rec;
    rec.stop_at_status = c.stop_at_status;
    auto result = Post(*Within(milliseconds(10000)), JsonPost(mock_.url()), rec);
    ASSERT_TRUE(result) << Describe(result);
    EXPECT_EQ(rec.status, c.status);
    EXPECT_FALSE(rec.header_after_status) << "a header came after OnStatus";
    for (const auto& [name, value] : c.want) {
      const std::string* got = FindHeader(rec, name);
      ASSERT_NE(got, nullptr) << name << " was not passed on";
      EXPECT_EQ(*got, value) << name;
    }
    EXPECT_NE(FindHeader(rec, "Content-Length"), nullptr) << "the server's own headers are missing";
  }
}

TEST_F(HttpClientTest, SlowHandlerGetsTheWholeBodyInOrder) {
  const std::string body = Numbered(3 * 1024 * 1024);
  struct Case {
    const char* name;
    ScriptedReply reply;
  };
  std::vector<Case> cases = {
      {"with a length", Reply(200, body)},
      {"chunked", Chunked(200, body, 7000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    mock_.Enqueue(c.reply);
    SlowRecorder rec;
    auto result = Post(*Within(milliseconds(60000)), JsonPost(mock_.url()), rec);
    ASSERT_TRUE(result) << Describe(result);
    ASSERT_EQ(rec.body.size(), body.size());
    EXPECT_TRUE(rec.body == body) << "the body was reordered or altered on its way";
  }
}

// Blocks in its first OnBody until released or until a safety limit.
class StuckHandler : public Recorder {
 public:
  bool OnBody(std::string_view chunk) override {
    std::unique_lock lock(mu_);
    entered_ = true;
    changed_.notify_all();
    if (!changed_.wait_for(lock, std::chrono::seconds(20), [&] { return released_; })) {
      gave_up = true;
    }
    return Recorder::OnBody(chunk);
  }
  void WaitUntilStuck() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return entered_; });
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  bool gave_up = false;

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool released_ = false;
};

TEST_F(HttpClientTest, AStuckHandlerHoldsBackNoOtherCall) {
  MockLlm other;
  mock_.Enqueue(Reply(200, std::string(2 * 1024 * 1024, 's')));
  StuckHandler stuck;
  std::expected<void, PostError> stuck_result;
  std::thread stuck_call(
      [&] { stuck_result = Post(*Within(milliseconds(60000)), JsonPost(mock_.url()), stuck); });
  stuck.WaitUntilStuck();

  Recorder rec;
  auto result = Post(*Within(milliseconds(10000)), JsonPost(other.url()), rec);
  stuck.Release();
  stuck_call.join();
  ASSERT_TRUE(result) << Describe(result);
  EXPECT_EQ(rec.status, 200);
  EXPECT_FALSE(stuck.gave_up) << "the other call could only finish after the stuck one went on";
  EXPECT_TRUE(stuck_result) << Describe(stuck_result);
  EXPECT_EQ(stuck.body.size(), 2u * 1024 * 1024);
}

TEST_F(HttpClientTest, ConcurrentCallsEachGetTheirOwnReply) {
  mock_.SetResponder([](const noven_test::RecordedRequest& request) {
    ScriptedReply reply = Reply(200, "echo:" + request.body);
    reply.delay = milliseconds(100);  // so that the calls overlap
    return reply;
  });
  constexpr int kCalls = 40;
  std::vector<std::string> bodies(kCalls);
  std::vector<std::string> failures(kCalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      Recorder rec;
      auto result = Post(*Within(milliseconds(20000)),
                         JsonPost(mock_.url(), "call-" + std::to_string(i)), rec);
      if (!result) failures[i] = Describe(result);
      bodies[i] = rec.body;
    });
  }
  for (std::thread& t : threads) t.join();
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_EQ(failures[i], "") << "call " << i;
    EXPECT_EQ(bodies[i], "echo:call-" + std::to_string(i))
        << "call " << i << " got another's reply";
  }
}

TEST_F(HttpClientTest, CancellationStopsACallInTheMiddleOfTheBody) {
  // A hundred pieces 50 ms apart: the body takes 5 s in all.
  mock_.Enqueue(Chunked(200, std::string(100, 'c'), 1, milliseconds(50)));
  auto ctx = Context::WithCancel(Context::Background());
  class CancelOnFirstPiece : public Recorder {
   public:
    explicit CancelOnFirstPiece(Context& ctx) : ctx_(ctx) {}
    bool OnBody(std::string_view chunk) override {
      ctx_.Cancel();
      return Recorder::OnBody(chunk);
    }

   private:
    Context& ctx_;
  } rec(*ctx);
  auto result = Post(*ctx, JsonPost(mock_.url()), rec);
  ASSERT_FALSE(result) << "the cancelled call read its body to the end";
  EXPECT_EQ(result.error().failure, PostFailure::kBodyFailed) << Describe(result);
  EXPECT_NE(result.error().text.find("cancelled"), std::string::npos) << result.error().text;
  EXPECT_LT(rec.body.size(), 100u);
  EXPECT_TRUE(mock_.WaitForClosedConnections(1, milliseconds(5000)))
      << "the abandoned connection was not closed";
}

// Restores the descriptor limit however the test ends.
class LoweredDescriptorLimit {
 public:
  LoweredDescriptorLimit() {
    getrlimit(RLIMIT_NOFILE, &saved_);
    // The lowest free descriptor is the next one handed out: a limit at
    // that number refuses every new one.
    const int lowest = dup(0);
    close(lowest);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest);
    ok_ = lowest >= 0 && setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~LoweredDescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

TEST_F(HttpClientTest, FailsCleanlyWithoutADescriptorForTheConnection) {
  // A first call sets the client up; its connection is not kept, so the
  // next call needs a new one.
  ScriptedReply closing = Reply(200, "first");
  closing.close = true;
  mock_.Enqueue(closing);
  Recorder first;
  ASSERT_TRUE(Post(*Within(milliseconds(10000)), JsonPost(mock_.url()), first));
  // The mock's thread for that connection may still be closing it. The
  // lowered limit counts from the descriptors open now, and a thread caught
  // by it may fail to get one it needs (the sanitizers' own checks take some).
  ASSERT_TRUE(mock_.WaitUntilIdle(milliseconds(10000))) << "the mock kept serving the first call";

  std::expected<void, PostError> starved;
  Recorder rec;
  {
    LoweredDescriptorLimit limit;
    ASSERT_TRUE(limit.ok()) << "the descriptor limit could not be lowered";
    starved = Post(*Within(milliseconds(10000)), JsonPost(mock_.url()), rec);
  }
  ASSERT_FALSE(starved) << "a call without a descriptor succeeded";
  EXPECT_EQ(starved.error().failure, PostFailure::kNoResponse) << Describe(starved);
  EXPECT_EQ(rec.status_calls, 0);
  EXPECT_EQ(mock_.requests().size(), 1u) << "a request went out without a connection";

  Recorder after;
  auto again = Post(*Within(milliseconds(10000)), JsonPost(mock_.url()), after);
  EXPECT_TRUE(again) << "the client did not recover once descriptors were free: "
                     << Describe(again);
}

}  // namespace
}  // namespace platform::http
