// The bound on a compression's input, against the real binary: a session
// that grows long keeps answering, and what each compression sends the
// model stays near the bound however long the session has grown.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "noven/context.h"
#include "support/ask_probe.h"
#include "support/mock_llm.h"
#include "support/raw_http.h"
#include "support/service.h"
#include "support/temp_dir.h"

namespace noven_test {
namespace {

using std::chrono::seconds;

bool IsCompression(const RecordedRequest& request) {
  return SystemPromptOfPayload(request.body) == noven::CompressorInstructions;
}

TEST(CompressionBoundTest, LongSessionKeepsAnsweringWithBoundedCompressionBodies) {
  constexpr std::size_t kBound = 16384;
  // Beyond the material, a compression body holds the instructions (some of
  // their characters escaped) and the request's JSON around both.
  const std::size_t allowance = noven::CompressorInstructions.size() + 512;

  TempDir dir;
  InstallSamplePrompts(dir.path());
  MockLlm llm;
  // A summary about as long as the instructions ask for (800-1200 characters).
  const std::string summary = "摘要" + std::string(3000, 's');
  llm.SetResponder([summary](const RecordedRequest& request) {
    return ScriptedReply::Answer(IsCompression(request) ? summary : "an answer");
  });
  std::unique_ptr<Service> service =
      Service::StartServing(dir.path(), llm.url(), std::nullopt,
                            {{"NOVEN_COMPRESS_INPUT_BYTES", std::to_string(kBound)}});
  ASSERT_NE(service, nullptr);

  // Twelve 6 KB questions: today's whole-history input would pass the
  // bound from the seventh ask on and grow by 6 KB an ask.
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE("ask " + std::to_string(i));
    const std::string question = "question " + std::to_string(i) + " " + std::string(6000, 'q');
    auto reply =
        HttpExchange(service->port(),
                     BuildRequest("POST", kAskPath, AskRequestBody("long", question)), seconds(60));
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->status, 200) << reply->body;
  }

  std::vector<std::size_t> sizes;
  bool extended_a_summary = false;
  for (const RecordedRequest& request : llm.requests()) {
    if (!IsCompression(request)) continue;
    sizes.push_back(request.body.size());
    extended_a_summary |= request.body.find("[summary]\\n") != std::string::npos;
  }
  std::string printed = "compression bodies:";
  for (std::size_t size : sizes) printed += " " + std::to_string(size);
  std::cout << printed << "\n";

  ASSERT_GE(sizes.size(), 5u) << "the session should have been compressed on most later asks";
  EXPECT_TRUE(extended_a_summary) << "no compression went past the bound to extend its summary";
  for (std::size_t size : sizes) {
    EXPECT_LE(size, kBound + allowance) << "a compression body outgrew the input bound";
  }
}

TEST(CompressionBoundTest, UnusableBoundStopsStartUp) {
  TempDir dir;
  InstallSamplePrompts(dir.path());
  for (const std::string value : {"0", "512", "16k"}) {
    SCOPED_TRACE(value);
    ServiceOptions options;
    options.workdir = dir.path();
    options.args = {"-addr", "127.0.0.1:" + std::to_string(FreePort())};
    options.env = {{"NOVEN_COMPRESS_INPUT_BYTES", value}};
    Service service(options);
    EXPECT_EQ(service.WaitForExit(seconds(10)), 1);
    EXPECT_NE(service.Stderr().find("noven: NOVEN_COMPRESS_INPUT_BYTES must be a whole number "
                                    "from 1024 to 67108864, not \"" +
                                    value + "\""),
              std::string::npos)
        << service.Stderr();
  }
}

}  // namespace
}  // namespace noven_test
