/*
 * Exercises the readiness report on a Readiness built from a fake prompt source, a callable that
 * stands for the store's query and one that returns the model's endpoint. Case tables or changed
 * locals decide what those parts answer, and Check() then gathers the results into a report. The
 * report is read three ways: ready() for the verdict, Body() for the public JSON and Causes() for
 * the log. The later tests pass a disk rule and a short deadline as further constructor arguments.
 */
#include "noven/readiness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_prompts.h"
#include "support/temp_dir.h"

namespace noven {
namespace {

using std::chrono::milliseconds;

// Passes the model check although its last field is empty, so a test that uses it can fail only on
// its other parts.
const ModelEndpoint kUsable{"http://model", "key", ""};

// The body anyone may read names each failing check in words of its own;
// the causes, paths and drivers' texts included, are for the log alone.
TEST(ReadinessTest, NamesEachFailingCheckWithoutItsCause) {
  struct Case {
    std::string name;
    bool promptsFail, storeFails;
    ModelEndpoint endpoint;
    std::string body;
    // Each failing check gives "name: cause", joined by "; " in the order the body lists them;
    // empty when nothing fails.
    std::string causes;
  };
  // Bodies are compared as whole strings, so the order of keys and the spacing count. The model's
  // text is the same in body and causes because it names only variables, while the prompts and the
  // store need a vaguer public text.
  const std::vector<Case> cases = {
      {"all pass", false, false, kUsable,
       R"({"status":"ready","failing":[],"checks":{"prompts":"ok","store":"ok","model":"ok"}})",
       ""},
      {"prompts", true, false, kUsable,
       R"({"status":"not ready","failing":["prompts"],"checks":{"prompts":"the default skill's prompt files cannot be read","store":"ok","model":"ok"}})",
       "prompts: open /srv/noven/prompts/system.md: gone"},
      {"store", false, true, kUsable,
       R"({"status":"not ready","failing":["store"],"checks":{"prompts":"ok","store":"the store fails a trivial query","model":"ok"}})",
       "store: connection to server at \"db.internal\" failed"},
      {"everything",
       true,
       true,
       {"", "", ""},
       R"({"status":"not ready","failing":["prompts","store","model"],"checks":{"prompts":"the default skill's prompt files cannot be read","store":"the store fails a trivial query","model":"Secret_Token_Url and Secret_Token_Key are not set"}})",
       "prompts: open /srv/noven/prompts/system.md: gone; store: connection to server at "
       "\"db.internal\" failed; model: Secret_Token_Url and Secret_Token_Key are not set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    noven_test::FakePrompts prompts;
    if (c.promptsFail) prompts.fail = "open /srv/noven/prompts/system.md: gone";
    Readiness readiness(
        prompts, "code_learn",
        [&] {
          return c.storeFails ? platform::Status(platform::Fail(
                                    "connection to server at \"db.internal\" failed"))
                              : platform::Ok();
        },
        [&] { return c.endpoint; });
    ReadinessReport report = readiness.Check();
    // The verdict hangs on the case's name: a second passing case, or a new name for this one,
    // needs a change here.
    EXPECT_EQ(report.ready(), c.name == "all pass");
    EXPECT_EQ(report.Body(), c.body);
    EXPECT_EQ(report.Causes(), c.causes);
  }
}

// The model's variables are read as every call reads them, untrimmed: a
// value the call could never use fails readiness as a missing one does.
TEST(ReadinessTest, ModelSettingsMustBeUsable) {
  struct Case {
    ModelEndpoint endpoint;
    std::string problem;  // "" when the check passes
    // True as soon as either variable is empty, even if the other is malformed; a value that is
    // present but unusable leaves it false.
    bool missing;
  };
  const std::vector<Case> cases = {
      {{"https://api.example.com/v1/chat/completions", "sk-1", ""}, "", false},
      {{"http://127.0.0.1:8000/v1", " sk-1 ", "m"}, "", false},  // the endpoint judges its key
      {{"http://model", "", "m"}, "Secret_Token_Key is not set", true},
      {{"", "key", "m"}, "Secret_Token_Url is not set", true},
      {{"", "", ""}, "Secret_Token_Url and Secret_Token_Key are not set", true},
      {{"not a url", "key", "m"}, "Secret_Token_Url is not an http(s) URL", false},
      {{"ftp://user:pw@files.example.com/", "key", "m"},
       "Secret_Token_Url is not an http(s) URL",
       false},
      {{"http://model", " ", "m"}, "Secret_Token_Key is only white space", false},
      {{"http://model", "\t\n", "m"}, "Secret_Token_Key is only white space", false},
      {{"api.example.com", "  ", "m"},
       "Secret_Token_Url is not an http(s) URL; Secret_Token_Key is only white space",
       false},
      {{"api.example.com", "", "m"},
       "Secret_Token_Url is not an http(s) URL; Secret_Token_Key is not set",
       true},
  };
  noven_test::FakePrompts prompts;
  for (const Case& c : cases) {
    SCOPED_TRACE("url \"" + c.endpoint.url + "\" key \"" + c.endpoint.key + "\"");
    Readiness readiness(
        prompts, "code_learn", [] { return platform::Ok(); }, [&] { return c.endpoint; });
    // Asked alone, so the prompts and the store have no part in the result.
    const CheckResult model = readiness.CheckModel();
    EXPECT_EQ(model.problem, c.problem);
    EXPECT_EQ(readiness.ModelSettingsMissing(), c.missing);
    // Only the ftp case holds "pw@", in its URL's user part; the problem must name the variable
    // and never echo its value.
    EXPECT_EQ(model.problem.find("pw@"), std::string::npos) << "the URL was shown";
  }
}

// One Readiness is asked three times. The first store query makes storeCalls 1 and fails, the
// second makes it 2 and passes, so a remembered result would break the second expectation.
TEST(ReadinessTest, AskedEveryTimeNotRemembered) {
  noven_test::FakePrompts prompts;
  int storeCalls = 0;
  Readiness readiness(
      prompts, "code_learn",
      [&] { return ++storeCalls > 1 ? platform::Ok() : platform::Fail("down"); },
      [] { return kUsable; });
  EXPECT_FALSE(readiness.Check().ready());
  EXPECT_TRUE(readiness.Check().ready()) << "a store that came back must make the service ready";
  // Set after construction: the Readiness must look at this very object, not a copy. The store
  // passes by now, so only the prompts can fail the third check.
  prompts.fail = "gone";
  EXPECT_FALSE(readiness.Check().ready()) << "prompts that went away must be seen";
}

// A null query must count as a failed check, not be skipped as if the store were well.
TEST(ReadinessTest, WithoutAStoreCheckTheStoreFails) {
  noven_test::FakePrompts prompts;
  Readiness readiness(prompts, "code_learn", nullptr, [] { return kUsable; });
  EXPECT_FALSE(readiness.CheckStore().problem.empty());
}

// A store that hangs (a lock held elsewhere, a server that stopped) fails
// the check at the deadline instead of holding /readyz as long as it hangs.
TEST(ReadinessTest, AStoreThatDoesNotAnswerFailsAtTheDeadline) {
  // Shared by the test and the query, which may still be blocked after Check() has given up on it;
  // the query's own shared_ptr keeps the mutex and condition alive for it.
  struct Hang {
    std::mutex mu;
    std::condition_variable released;
    // The wait tests this flag, so a spurious wakeup does not end it and a release that comes
    // before the wait is not lost.
    bool over = false;
  };
  auto hang = std::make_shared<Hang>();
  noven_test::FakePrompts prompts;
  {
    Readiness readiness(
        prompts, "code_learn",
        [hang] {
          std::unique_lock lock(hang->mu);
          hang->released.wait(lock, [&] { return hang->over; });
          return platform::Ok();
        },
        [] { return kUsable; }, DiskRule{}, milliseconds(20));
    const ReadinessReport report = readiness.Check();
    EXPECT_FALSE(report.ready());
    // Index 1 is the store, after the prompts.
    EXPECT_EQ(report.checks.at(1).problem, "the store did not answer within 20 ms");
    EXPECT_EQ(report.Causes(), "store: the store did not answer within 20 ms");
    // Lets the blocked query finish. The lock is declared after the Readiness and so is released
    // before that is destroyed; the woken query can take the mutex even if the destructor waits
    // for it.
    std::lock_guard lock(hang->mu);
    hang->over = true;
    hang->released.notify_all();
  }
}

TEST(ReadinessTest, TheDataDirectoryMustKeepItsFreeSpace) {
  noven_test::TempDir dir;
  struct Case {
    std::string name;
    std::string dir;
    std::uint64_t minFreeMb;
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"room enough", dir.path(), 1, ""},
      // No file system here has 16 TiB free.
      {"too little", dir.path(), 1 << 24, "less than 16777216 MB free for the data directory"},
      {"no directory", dir.Child("missing"), 1, "the data directory's free space cannot be read"},
  };
  noven_test::FakePrompts prompts;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Readiness readiness(
        prompts, "code_learn", [] { return platform::Ok(); }, [] { return kUsable; },
        DiskRule{c.dir, c.minFreeMb});
    const ReadinessReport report = readiness.Check();
    // The disk rule adds a fourth check, placed after the model's.
    ASSERT_EQ(report.checks.size(), 4u);
    EXPECT_EQ(report.checks.back().name, "disk");
    EXPECT_EQ(report.checks.back().problem, c.problem);
    EXPECT_EQ(report.Body().find(dir.path()), std::string::npos) << "the body names the path";
    if (!c.problem.empty()) {
      // The public problem leaves the directory out, so the cause has to carry it.
      EXPECT_NE(report.Causes().find(c.dir), std::string::npos)
          << "the log line must name the directory: " << report.Causes();
    }
  }
}

}  // namespace
}  // namespace noven
