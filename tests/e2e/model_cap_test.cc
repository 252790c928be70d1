// The cap on asks calling the model (NOVEN_MAX_MODEL_CALLS): past it, an
// ask waits for a slot, then every route that asks answers that the
// service is busy, and nothing of that ask is stored. The tests' own wait
// (NOVEN_TEST_MODEL_SLOT_WAIT_MS) stands in for the 10 s an operator gets.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/mock_llm.h"
#include "support/raw_http.h"
#include "support/service.h"
#include "support/temp_dir.h"

namespace noven_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

std::string AskBody(const std::string& session) {
  return R"({"session_id":")" + session + R"(","question":"What is a loop?"})";
}

class ModelCapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallSamplePrompts(dir_.path());
    service_ = Service::StartServing(
        dir_.path(), llm_.url(), std::nullopt,
        {{"NOVEN_MAX_MODEL_CALLS", "1"}, {"NOVEN_TEST_MODEL_SLOT_WAIT_MS", "300"}});
  }
  // The endpoint sends the head of its answer, then holds the body back
  // until the test ends or releases it: the ask holding the one slot stays
  // in its model call meanwhile.
  void HoldTheNextAnswer() {
    ScriptedReply held = ScriptedReply::Answer("the first answer");
    held.chunked = true;
    held.pieces = {held.body.substr(0, 10), held.body.substr(10)};
    held.before_piece = [released = released_](std::size_t i) {
      if (i == 1) released.wait_for(seconds(60));
    };
    llm_.Enqueue(std::move(held));
  }

  std::optional<HttpReply> Post(const std::string& path, const std::string& body,
                                std::vector<std::pair<std::string, std::string>> headers = {}) {
    return HttpExchange(service_->port(), BuildRequest("POST", path, body, std::move(headers)),
                        seconds(30));
  }

  TempDir dir_;
  MockLlm llm_;
  std::unique_ptr<Service> service_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

// Lets the held answer go once, at the latest when the test's body ends, so
// that a failed assertion does not leave the first ask waiting.
class Release {
 public:
  explicit Release(std::promise<void>& promise) : promise_(promise) {}
  ~Release() { (*this)(); }
  void operator()() {
    if (!done_) promise_.set_value();
    done_ = true;
  }

 private:
  std::promise<void>& promise_;
  bool done_ = false;
};

TEST_F(ModelCapTest, AskPastTheCapIsAnsweredBusyOnEveryRoute) {
  HoldTheNextAnswer();
  auto first = std::async(std::launch::async,
                          [&] { return Post("/api/v1/pendrava/ask", AskBody("holder")); });
  Release release(release_);
  ASSERT_TRUE(llm_.WaitForRequests(1, seconds(10))) << "the first ask never called the model";

  const std::string busy =
      R"({"status":"error","error_code":"busy","message":"too many questions at once, try again shortly"})";
  struct Case {
    std::string path, body, want;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const std::vector<Case> cases = {
      {"/api/v1/pendrava/ask", AskBody("plain"), busy, {}},
      {"/api/v1/pendrava/ask/stream", AskBody("streamed"), busy, {}},
      {"/v1/chat/completions",
       R"({"model":"noven","messages":[{"role":"user","content":"What is a loop?"}]})",
       R"({"error":{"message":"too many questions at once, try again shortly",)"
       R"("type":"server_error","param":null,"code":"busy"}})",
       {{"X-Noven-Session", "front"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::optional<HttpReply> reply = Post(c.path, c.body, c.headers);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 503);
    EXPECT_EQ(reply->Header("Retry-After"), "1");
    EXPECT_EQ(reply->Header("Content-Type"), "application/json") << "not a plain JSON error";
    EXPECT_EQ(reply->body, c.want);
  }
  EXPECT_EQ(llm_.requests().size(), 1u) << "a busy ask called the model";

  release();
  std::optional<HttpReply> held = first.get();
  ASSERT_TRUE(held.has_value());
  EXPECT_EQ(held->status, 200) << held->body;

  for (const std::string session : {"plain", "streamed"}) {
    EXPECT_TRUE(ServiceHistory(dir_.path(), session).empty()) << session << " was stored";
  }
  EXPECT_EQ(ServiceHistory(dir_.path(), "holder").size(), 2u);
  EXPECT_TRUE(service_->WaitForStderr("status=503", seconds(10)));
  EXPECT_NE(service_->Stderr().find("err=\"busy: all 1 model call slots"), std::string::npos)
      << "the request log does not say why:\n"
      << service_->Stderr();

  // The slot came back with the first answer.
  std::optional<HttpReply> after = Post("/api/v1/pendrava/ask", AskBody("plain"));
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->status, 200) << after->body;
}

}  // namespace
}  // namespace noven_test
