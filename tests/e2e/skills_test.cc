// The skills against the real binary and the scripted endpoint: each
// shipped skill in one exchange, the prompt the endpoint received written
// out for a reader to judge, the listing of the shipped prompts, and a
// prompt file that is not a regular file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "platform/json_writer.h"
#include "support/mock_llm.h"
#include "support/raw_http.h"
#include "support/service.h"
#include "support/temp_dir.h"

namespace noven_test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

constexpr char kAskPath[] = "/api/v1/pendrava/ask";

std::string AskBody(const std::string& session, const std::string& question,
                    const std::string& skill) {
  platform::json::Writer w;
  w.BeginObject().Key("session_id").String(session).Key("question").String(question);
  return w.Key("skill").String(skill).EndObject().Take();
}

// The messages of a recorded chat-completions call as (role, content)
// pairs; empty when the body is not such a call.
std::vector<std::pair<std::string, std::string>> Messages(const std::string& body) {
  boost::system::error_code ec;
  const boost::json::value call = boost::json::parse(body, ec);
  if (ec || !call.is_object()) return {};
  const boost::json::value* messages = call.as_object().if_contains("messages");
  if (messages == nullptr || !messages->is_array()) return {};
  std::vector<std::pair<std::string, std::string>> out;
  for (const boost::json::value& m : messages->as_array()) {
    const boost::json::value* role = m.is_object() ? m.as_object().if_contains("role") : nullptr;
    const boost::json::value* content =
        m.is_object() ? m.as_object().if_contains("content") : nullptr;
    if (role == nullptr || content == nullptr || !role->is_string() || !content->is_string()) {
      return {};
    }
    out.emplace_back(std::string(role->as_string()), std::string(content->as_string()));
  }
  return out;
}

// Where a reader finds the system prompts these tests saw the endpoint get.
fs::path SkillPromptArtifact(const std::string& skill) {
  const fs::path dir = fs::path(NOVEN_E2E_ARTIFACT_DIR) / "skill-prompts";
  fs::create_directories(dir);
  return dir / (skill + ".txt");
}

class SkillsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallSamplePrompts(dir_.path());
    service_ = Service::StartServing(dir_.path(), llm_.url());
  }

  std::string PromptFile(const std::string& relative) {
    return ReadFile(dir_.Child("prompts/" + relative));
  }

  TempDir dir_;
  MockLlm llm_;
  std::unique_ptr<Service> service_;
};

TEST_F(SkillsTest, EachSkillReachesTheModelBetweenSystemAndMemory) {
  struct Case {
    std::string skill;
    std::string question;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"quiz_me", "Can you quiz me? I want to practise.",
       "Happy to. Which topic, and in which language, should the questions be about?"},
      {"explain_simply", "What is recursion? I don't get it.",
       "Imagine a set of nesting dolls: to reach the smallest, you open one doll and find a "
       "smaller one inside. What do you think happens when you reach the doll that does not "
       "open?"},
      {"debug_with_me", "My loop never stops:\n```python\ni = 0\nwhile i < 10:\n    print(i)\n```",
       "Let's look at it together. Which value does the condition `i < 10` check, and how "
       "does that value change from one round to the next?"},
      {"exam_review", "My exam is on Friday. Can we review?",
       "Good idea. What will the exam cover: which topics, which language, and what kind of "
       "questions?"},
      {"read_code", "What does this do?\n```js\nconst xs = [3, 1, 2].map(x => x * 2);\n```",
       "Before we run it: judging from the names alone, what do you expect `xs` to hold?"},
  };
  const std::string system = PromptFile("system.md");
  const std::string memory = PromptFile("memory.md");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.skill);
    const std::string skill = PromptFile("skills/" + c.skill + ".md");
    ASSERT_FALSE(skill.empty()) << "no prompt file for the skill";
    const std::size_t calls = llm_.requests().size();
    llm_.Enqueue(ScriptedReply::Answer(c.answer));

    auto reply = HttpExchange(service_->port(),
                              BuildRequest("POST", kAskPath, AskBody(c.skill, c.question, c.skill)),
                              seconds(30));
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->status, 200) << reply->body;
    ASSERT_EQ(llm_.requests().size(), calls + 1);

    const auto messages = Messages(llm_.requests().back().body);
    ASSERT_EQ(messages.size(), 2u) << llm_.requests().back().body;
    EXPECT_EQ(messages[0].first, "system");
    EXPECT_EQ(messages[1], std::make_pair(std::string("user"), c.question));
    const std::string& received = messages[0].second;
    EXPECT_EQ(received, system + "\n" + skill + "\n" + memory)
        << "the system message is not system.md, the skill and memory.md joined by line feeds";
    EXPECT_EQ(received.find(skill), system.size() + 1) << "the skill's text is not after system.md";

    const fs::path artifact = SkillPromptArtifact(c.skill);
    std::ofstream(artifact, std::ios::binary) << received;
    std::cout << "system message of " << c.skill << ": " << artifact.string() << "\n";
  }
}

TEST_F(SkillsTest, ListingNamesEveryShippedSkillWithItsMetaTexts) {
  auto reply = HttpExchange(service_->port(), BuildRequest("GET", "/api/v1/pendrava/skills"));
  ASSERT_TRUE(reply.has_value());
  ASSERT_EQ(reply->status, 200) << reply->body;
  EXPECT_EQ(reply->Header("Content-Type"), "application/json");

  boost::system::error_code ec;
  boost::json::value listing = boost::json::parse(reply->body, ec);
  ASSERT_FALSE(ec) << reply->body;
  std::vector<std::string> names;
  for (const boost::json::value& s : listing.at("skills").as_array()) {
    const std::string name(s.at("name").as_string());
    SCOPED_TRACE(name);
    names.push_back(name);
    // Every shipped skill has a meta file, valid and short enough to be
    // shown whole: its texts come back as written.
    boost::json::value meta = boost::json::parse(PromptFile("skills/" + name + ".meta.json"), ec);
    ASSERT_FALSE(ec) << "the meta file is not JSON";
    EXPECT_EQ(s.at("title"), meta.at("title"));
    EXPECT_EQ(s.at("summary"), meta.at("summary"));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"code_learn", "debug_with_me", "exam_review",
                                             "explain_simply", "quiz_me", "read_code"}));
}

TEST_F(SkillsTest, FifoSkillFileFailsTheAskAtOnce) {
  ASSERT_EQ(::mkfifo(dir_.Child("prompts/skills/pipe.md").c_str(), 0644), 0);
  const auto started = std::chrono::steady_clock::now();
  auto reply =
      HttpExchange(service_->port(), BuildRequest("POST", kAskPath, AskBody("f", "Hello?", "pipe")),
                   seconds(10));
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(reply.has_value()) << "no answer within 10 s: the ask waits on the FIFO";
  EXPECT_EQ(reply->status, 500);
  EXPECT_EQ(
      reply->body,
      R"({"status":"error","error_code":"internal_error","message":"failed to build system prompt"})");
  EXPECT_LT(took, seconds(1)) << "the ask failed, but only after waiting";
  EXPECT_TRUE(llm_.requests().empty()) << "the model was asked without a prompt";
}

}  // namespace
}  // namespace noven_test
