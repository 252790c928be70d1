#include "noven/readiness.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/fake_prompts.h"

namespace noven {
namespace {

TEST(ReadinessTest, NamesEachFailingCheck) {
  struct Case {
    std::string name;
    bool promptsFail, storeFails;
    ModelEndpoint endpoint;
    std::string body;
  };
  const ModelEndpoint set{"http://model", "key", ""};
  const std::vector<Case> cases = {
      {"all pass", false, false, set,
       R"({"status":"ready","failing":[],"checks":{"prompts":"ok","store":"ok","model":"ok"}})"},
      {"prompts", true, false, set,
       R"({"status":"not ready","failing":["prompts"],"checks":{"prompts":"open prompts/system.md: gone","store":"ok","model":"ok"}})"},
      {"store", false, true, set,
       R"({"status":"not ready","failing":["store"],"checks":{"prompts":"ok","store":"no such table: session_summary","model":"ok"}})"},
      {"no key",
       false,
       false,
       {"http://model", "", "m"},
       R"({"status":"not ready","failing":["model"],"checks":{"prompts":"ok","store":"ok","model":"Secret_Token_Key is not set"}})"},
      {"no url",
       false,
       false,
       {"", "key", "m"},
       R"({"status":"not ready","failing":["model"],"checks":{"prompts":"ok","store":"ok","model":"Secret_Token_Url is not set"}})"},
      {"everything",
       true,
       true,
       {"", "", ""},
       R"({"status":"not ready","failing":["prompts","store","model"],"checks":{"prompts":"open prompts/system.md: gone","store":"no such table: session_summary","model":"Secret_Token_Url and Secret_Token_Key are not set"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    noven_test::FakePrompts prompts;
    if (c.promptsFail) prompts.fail = "open prompts/system.md: gone";
    Readiness readiness(
        prompts, "code_learn",
        [&] {
          return c.storeFails ? platform::Status(platform::Fail("no such table: session_summary"))
                              : platform::Ok();
        },
        [&] { return c.endpoint; });
    ReadinessReport report = readiness.Check();
    EXPECT_EQ(report.ready(), c.name == "all pass");
    EXPECT_EQ(report.Body(), c.body);
  }
}

TEST(ReadinessTest, AskedEveryTimeNotRemembered) {
  noven_test::FakePrompts prompts;
  int storeCalls = 0;
  Readiness readiness(
      prompts, "code_learn",
      [&] { return ++storeCalls > 1 ? platform::Ok() : platform::Fail("down"); },
      [] {
        return ModelEndpoint{"u", "k", ""};
      });
  EXPECT_FALSE(readiness.Check().ready());
  EXPECT_TRUE(readiness.Check().ready()) << "a store that came back must make the service ready";
  prompts.fail = "gone";
  EXPECT_FALSE(readiness.Check().ready()) << "prompts that went away must be seen";
}

TEST(ReadinessTest, WithoutAStoreCheckTheStoreFails) {
  noven_test::FakePrompts prompts;
  Readiness readiness(prompts, "code_learn", nullptr, [] { return ModelEndpoint{"u", "k", ""}; });
  EXPECT_FALSE(readiness.CheckStore());
}

}  // namespace
}  // namespace noven
