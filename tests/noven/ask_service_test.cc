// The ask's logic against an in-memory store, a scripted model and a fixed
// prompt: no environment, no working directory, no sockets.
#include "noven/ask_service.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "noven/context.h"
#include "support/fake_prompts.h"
#include "support/fake_store.h"
#include "support/scripted_model.h"
#include "support/temp_dir.h"

namespace noven {
namespace {

using noven_test::FakePrompts;
using noven_test::FakeStore;
using noven_test::ModelTurn;
using noven_test::ScriptedModel;

// Gives each test its own store, scripted model, prompts, settings and event log in a temporary
// directory. The helper `Ask` builds a new service for each call, so what carries over from one
// ask to the next lives in these members, and a change to `settings_` counts from the next ask.
// The members are public because the case tables reach them through an `AskServiceTest&`, which a
// test body, being a derived class's method, could not do with protected ones.
class AskServiceTest : public ::testing::Test {
 public:
  AskResult Ask(const std::string& session, const std::string& question,
                const std::string& skill = "") {
    AskService service(store_, model_, prompts_, events_, settings_);
    return service.Ask(platform::Context::Background(), AskRequest{session, question, skill});
  }

  // A log file that does not exist reads as empty text, so a test can measure the log before any
  // event was written and later cut off that much.
  std::string Log() const {
    return std::filesystem::exists(events_.path()) ? noven_test::ReadFile(events_.path()) : "";
  }

  // Fills a session past the budget: `count` messages of 4000 bytes each.
  void FillLongSession(const std::string& session, int count) {
    // Counting from 1 makes odd messages the user's and even ones the assistant's, so an even
    // count ends on a finished exchange. The letter changes with the message: 1 is all 'b', 2 all
    // 'c'.
    for (int i = 1; i <= count; ++i) {
      store_.Put(session, i % 2 ? "user" : "assistant", std::string(4000, 'a' + i % 26));
    }
  }

  // Must stay above `events_`: members are initialised in declaration order and the log's path
  // comes from this directory. Destruction runs the other way, so the log goes before its
  // directory.
  noven_test::TempDir dir_;
  FakeStore store_;
  ScriptedModel model_;
  FakePrompts prompts_;
  EventLog events_{dir_.Child("noven.log")};
  AskSettings settings_;
};

TEST_F(AskServiceTest, AnswerIsStoredQuestionFirst) {
  model_.Script(ModelTurn::Answer("Start with the base case."));
  AskResult got = Ask("s1", "Where do I start?");
  ASSERT_TRUE(got.has_value()) << got.error().detail;
  EXPECT_EQ(got->text, "Start with the base case.");
  EXPECT_EQ(store_.Messages("s1"),
            (std::vector<StoredMessage>{{1, "user", "Where do I start?"},
                                        {2, "assistant", "Start with the base case."}}));
  EXPECT_EQ(Log(), "") << "a plain ask writes no event";
}

TEST_F(AskServiceTest, ModelSeesPromptOfTheSkillAndEarlierTurns) {
  store_.Put("s1", "user", "first question");
  store_.Put("s1", "assistant", "first answer");
  // A row of another session, which must not turn up in the earlier turns checked below.
  store_.Put("other", "user", "not this session");

  // No turn is scripted for these two asks; the model then answers by itself, with "ok" as the
  // failed-save test shows.
  ASSERT_TRUE(Ask("s1", "second question").has_value());
  ASSERT_TRUE(Ask("s1", "third", "math").has_value());

  std::vector<noven_test::RecordedCall> calls = model_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].systemPrompt, "system prompt for code_learn") << "the default skill";
  EXPECT_EQ(calls[0].question, "second question");
  EXPECT_EQ(calls[0].earlier,
            (std::vector<Message>{{"user", "first question"}, {"assistant", "first answer"}}));
  EXPECT_EQ(calls[1].systemPrompt, "system prompt for math");
  // Two seeded rows plus the question and answer of the ask before make four. The current question
  // is recorded apart from them, and a change of skill does not split the session's history.
  EXPECT_EQ(calls[1].earlier.size(), 4u) << "the second exchange is part of the third ask";
}

TEST_F(AskServiceTest, FailuresAreClassifiedAndStoreNothing) {
  // `want_model_calls` tells the failures that must stop the ask before it reaches the model (0)
  // from those of the call itself (1).
  struct Case {
    std::string name;
    std::function<void(AskServiceTest&)> arrange;
    AskFailure want;
    std::string want_detail;
    std::size_t want_model_calls;
  };
  const std::vector<Case> cases = {
      {"prompt file missing",
       [](AskServiceTest& t) { t.prompts_.fail = "open prompts/system.md: No such file"; },
       AskFailure::kPrompt, "open prompts/system.md: No such file", 0},
      {"history unreadable",
       [](AskServiceTest& t) { t.store_.fail_load_messages = "no such table: history (1)"; },
       AskFailure::kContext, "no such table: history (1)", 0},
      {"summary unreadable",
       [](AskServiceTest& t) { t.store_.fail_load_summary = "database is locked (5)"; },
       AskFailure::kContext, "database is locked (5)", 0},
      {"model refuses", [](AskServiceTest& t) { t.model_.Script(ModelTurn::Fail("status 500")); },
       AskFailure::kUpstream, "status 500", 1},
      {"model outlives the deadline",
       [](AskServiceTest& t) {
         // With no time allowed, the hanging call ends at once instead of holding up the test for
         // the default deadline.
         t.settings_.askDeadline = std::chrono::seconds(0);
         t.model_.Script(ModelTurn::Hang());
       },
       AskFailure::kTimeout, "operation was cancelled", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AskServiceTest& t = *this;
    // The cases share one fixture, so each starts by undoing what an earlier one arranged, the
    // zero deadline included. Otherwise a leftover failure could decide the next case's result.
    t.prompts_.fail.reset();
    t.store_.fail_load_messages.reset();
    t.store_.fail_load_summary.reset();
    t.settings_ = AskSettings{};
    // The recorded calls pile up over the cases, so each case is judged by the difference.
    const std::size_t calls_before = model_.calls().size();
    c.arrange(t);

    // The case's index, from 0, makes the session name: "s0", "s1" and so on. This works because
    // `c` refers to the element inside `cases`; a copy would have an unrelated address.
    const std::string session = "s" + std::to_string(&c - cases.data());
    AskResult got = Ask(session, "q");
    ASSERT_FALSE(got.has_value()) << "answered: " << got->text;
    EXPECT_EQ(got.error().kind, c.want);
    EXPECT_EQ(got.error().detail, c.want_detail);
    EXPECT_EQ(model_.calls().size() - calls_before, c.want_model_calls);
    EXPECT_TRUE(store_.Messages(session).empty()) << "a failed ask stored rows";
  }
}

TEST_F(AskServiceTest, LearnerWhoLeftIsCancelledNotATimeoutNorAnUpstreamFailure) {
  model_.Script(ModelTurn::Hang());
  std::shared_ptr<platform::Context> request =
      platform::Context::WithCancel(platform::Context::Background());
  request->Cancel();  // the client went away
  AskService service(store_, model_, prompts_, events_, settings_);
  AskResult got = service.Ask(request, AskRequest{"s", "q", ""});
  ASSERT_FALSE(got.has_value());
  // The deadline case above ends with the same detail text, so the text cannot tell a timeout from
  // a learner who left; the kind has to.
  EXPECT_EQ(got.error().kind, AskFailure::kCancelled);
  EXPECT_FALSE(got.error().afterAnswer) << "the model call itself was cut short";
  EXPECT_EQ(got.error().detail, "operation was cancelled") << "the model's error is kept";
  EXPECT_TRUE(store_.Messages("s").empty());
}

// A route's delivery that records what it was handed, and what the store
// held at the moment the whole answer was handed over.
class RecordingDelivery final : public AnswerDelivery {
 public:
  RecordingDelivery(const FakeStore& store, std::string session, bool reaches)
      : store_(store), session_(std::move(session)), reaches_(reaches) {}

  void OnDelta(std::string_view piece) override { pieces.emplace_back(piece); }
  // The store is read before returning, because the return value is what lets the ask go on to
  // store the turn. True means the learner got the answer; false makes the ask fail as cancelled.
  bool Deliver(const ModelAnswer& answer) override {
    delivered.push_back(answer.text);
    rows_when_delivered = store_.Messages(session_).size();
    return reaches_;
  }

  std::vector<std::string> pieces;
  std::vector<std::string> delivered;
  std::size_t rows_when_delivered = 0;

 private:
  // A reference, so that `Deliver` sees the rows of that moment and not those at construction. The
  // store must outlive the delivery.
  const FakeStore& store_;
  std::string session_;
  bool reaches_;
};

TEST_F(AskServiceTest, DeliveredAnswerIsStoredOnlyOnceTheLearnerGotIt) {
  struct Case {
    std::string name;
    bool reaches;
    std::size_t want_rows;
  };
  for (const Case& c : std::vector<Case>{{"learner got it", true, 2}, {"learner gone", false, 0}}) {
    SCOPED_TRACE(c.name);
    // A session for each case, so the rows stored by the first do not count in the second.
    const std::string session = c.reaches ? "got" : "gone";
    model_.Script(ModelTurn::Answer("Try a smaller case."));
    RecordingDelivery delivery(store_, session, c.reaches);
    AskService service(store_, model_, prompts_, events_, settings_);

    AskResult got =
        service.Ask(platform::Context::Background(), AskRequest{session, "q", ""}, &delivery);

    EXPECT_EQ(delivery.pieces, std::vector<std::string>{"Try a smaller case."})
        << "the pieces did not reach the delivery";
    ASSERT_EQ(delivery.delivered, std::vector<std::string>{"Try a smaller case."})
        << "the whole answer was not handed over exactly once";
    // Together with the count after the ask this fixes the order: for a learner who got it, 0 rows
    // at the handover and 2 once the ask returns.
    EXPECT_EQ(delivery.rows_when_delivered, 0u)
        << "the answer was stored before it was handed over";
    EXPECT_EQ(store_.Messages(session).size(), c.want_rows);
    if (c.reaches) {
      ASSERT_TRUE(got.has_value()) << got.error().detail;
      EXPECT_EQ(got->text, "Try a smaller case.");
    } else {
      ASSERT_FALSE(got.has_value()) << "an answer nobody received counts as given";
      EXPECT_EQ(got.error().kind, AskFailure::kCancelled);
      // The kind is the same as for a learner who left during the model call; this flag is what
      // separates the two.
      EXPECT_TRUE(got.error().afterAnswer) << "the model's call did not fail";
    }
  }
}

// Waits, ten seconds at most, until an ask on another thread has called
// `model` (and so holds its slot).
void WaitForTheFirstCall(const ScriptedModel& model) {
  // Running out of time is not reported here: the loop just ends, and a caller that depends on the
  // call must check the count itself.
  for (int i = 0; i < 1000 && model.calls().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// With a cap of one model call, an ask that holds the slot (in its answer's
// call, or in the compression before it) keeps a second ask out: that one
// waits its time, then fails as busy without calling the model or storing
// anything. The slot comes back when the first ask ends.
TEST_F(AskServiceTest, AskPastTheModelCapWaitsThenIsBusy) {
  struct Case {
    const char* name;
    bool condensing;  // the first ask hangs in its compression
  };
  for (const Case& c : {Case{"answer call", false}, Case{"compression", true}}) {
    SCOPED_TRACE(c.name);
    // A new store and model for each case, so the call counts start at 0 and the sessions "first"
    // and "second" start empty.
    FakeStore store;
    ScriptedModel model;
    settings_.maxModelCalls = 1;
    settings_.modelSlotWait = std::chrono::milliseconds(100);
    // `FillLongSession` writes to the fixture's store, so this local one is filled by hand.
    if (c.condensing) {
      // Past the budget, as FillLongSession fills it.
      for (int i = 1; i <= 10; ++i) {
        store.Put("first", i % 2 ? "user" : "assistant", std::string(4000, 'a' + i % 26));
      }
    }
    // The first call to the model takes this turn: the answer's call for the short session, the
    // compression's for the long one.
    model.Script(ModelTurn::Hang());
    AskService service(store, model, prompts_, events_, settings_);

    auto firstCtx = platform::Context::WithCancel(platform::Context::Background());
    std::thread first([&] { (void)service.Ask(firstCtx, AskRequest{"first", "q", ""}); });
    WaitForTheFirstCall(model);
    ASSERT_EQ(model.calls().size(), 1u) << "the first ask never called the model";

    AskResult busy = service.Ask(platform::Context::Background(), AskRequest{"second", "q", ""});
    ASSERT_FALSE(busy.has_value()) << "a second ask got past a cap of one";
    EXPECT_EQ(busy.error().kind, AskFailure::kBusy);
    EXPECT_EQ(busy.error().retryAfter, "1");
    EXPECT_EQ(model.calls().size(), 1u) << "a busy ask called the model";
    EXPECT_TRUE(store.Messages("second").empty());

    // Cancelling ends the hanging call, and joining makes sure the first ask is over before the
    // next one tries for the slot.
    firstCtx->Cancel();
    first.join();
    AskResult after = service.Ask(platform::Context::Background(), AskRequest{"second", "q", ""});
    EXPECT_TRUE(after.has_value()) << "the slot was not given back: " << after.error().detail;
  }
}

TEST_F(AskServiceTest, AskWhoseLearnerLeavesWhileWaitingForASlotIsCancelled) {
  settings_.maxModelCalls = 1;
  // Far longer than the 50 ms before the learner leaves, so the wait ends by the cancellation and
  // not by running out, which would give busy instead.
  settings_.modelSlotWait = std::chrono::minutes(1);
  model_.Script(ModelTurn::Hang());
  AskService service(store_, model_, prompts_, events_, settings_);
  auto firstCtx = platform::Context::WithCancel(platform::Context::Background());
  std::thread first([&] { (void)service.Ask(firstCtx, AskRequest{"first", "q", ""}); });
  WaitForTheFirstCall(model_);

  auto leaving = platform::Context::WithCancel(platform::Context::Background());
  // `Ask` blocks the test's thread while it waits, so the cancellation has to come from another
  // one. The pause gives the ask time to start waiting.
  std::thread leaves([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    leaving->Cancel();
  });
  AskResult got = service.Ask(leaving, AskRequest{"second", "q", ""});
  leaves.join();
  // The first ask is released only after the second has returned. Earlier, the slot could come
  // free and the second ask would get through to the model.
  firstCtx->Cancel();
  first.join();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, AskFailure::kCancelled) << got.error().detail;
  EXPECT_TRUE(got.error().waitingForSlot) << "told as a failed model call";
  EXPECT_EQ(model_.calls().size(), 1u) << "the ask that left called the model";
  EXPECT_TRUE(store_.Messages("second").empty());
}

TEST_F(AskServiceTest, FailedModelCallHandsNothingOver) {
  model_.Script(ModelTurn::Fail("status 500"));
  // This delivery would report success, so nothing but the failed call can keep the store empty.
  RecordingDelivery delivery(store_, "s", true);
  AskService service(store_, model_, prompts_, events_, settings_);
  AskResult got = service.Ask(platform::Context::Background(), AskRequest{"s", "q", ""}, &delivery);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, AskFailure::kUpstream);
  EXPECT_TRUE(delivery.delivered.empty()) << "a failed call was handed over as an answer";
  EXPECT_TRUE(store_.Messages("s").empty());
}

// The question and the answer are one write: whichever half the store
// refuses, neither is stored, and the log says both are missing, the
// question's first, as it did when they were two saves.
TEST_F(AskServiceTest, FailedSaveStillAnswersAndIsLogged) {
  for (const std::string failing_role : {"user", "assistant", "*"}) {
    SCOPED_TRACE("failing role " + failing_role);
    const std::string session = "save-" + std::string(failing_role == "*" ? "both" : failing_role);
    store_.fail_save_role = failing_role;
    // The log grows over the three cases; remembering its text lets each case look at its own
    // events alone.
    const std::string log_before = Log();

    AskResult got = Ask(session, "q");
    ASSERT_TRUE(got.has_value()) << "a failed save failed the ask";
    EXPECT_EQ(got->text, "ok");

    EXPECT_EQ(store_.Messages(session), std::vector<StoredMessage>{})
        << "half of a failed turn was stored";
    const std::string log = Log().substr(log_before.size());
    const std::string event = " msg=save_message_failed role=";
    const std::string err = " err=\"The err is disk I/O error (10)\"\n";
    const std::size_t user = log.find(event + "user" + err);
    const std::size_t assistant = log.find(event + "assistant" + err);
    EXPECT_NE(user, std::string::npos) << log;
    EXPECT_NE(assistant, std::string::npos) << log;
    EXPECT_LT(user, assistant) << "the question's event must come first:\n" << log;
    // Exactly two lines also rules out further events, such as one more for the turn as a whole.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
  }
}

TEST_F(AskServiceTest, LongSessionIsCompressedBeforeTheAsk) {
  FillLongSession("long", 10);
  // Turns are used in the order they are scripted, so the compression takes the first and the
  // answer the second.
  model_.Script(ModelTurn::Answer("the summary"));
  model_.Script(ModelTurn::Answer("the answer"));

  AskResult got = Ask("long", "next");
  ASSERT_TRUE(got.has_value()) << got.error().detail;
  EXPECT_EQ(got->text, "the answer");

  std::vector<noven_test::RecordedCall> calls = model_.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].systemPrompt, CompressorInstructions);
  EXPECT_TRUE(calls[0].earlier.empty());
  // Ten stored messages become nine: one holding the summary in place of messages 1 and 2, then 3
  // to 10 as they were.
  ASSERT_EQ(calls[1].earlier.size(), 1u + RecentRawLimit) << "summary, then the newest eight";
  EXPECT_EQ(calls[1].earlier.front(), (Message{"user", "Session_Summary\nthe summary"}));

  std::optional<SessionSummary> summary = store_.Summary("long");
  ASSERT_TRUE(summary.has_value());
  EXPECT_EQ(summary->UntilID, 2) << "covers all but the newest eight of ten";
  EXPECT_NE(Log().find("msg=context_compress session=long estimated_size="), std::string::npos);
  EXPECT_NE(Log().find("to_compress_count=2 recent_count=8 ok=true"), std::string::npos) << Log();
}

// Hears what a streamed ask says before and during its answer, in order.
class RecordingSink : public AnswerDelivery {
 public:
  // Pieces and statuses go into one list, since two lists could not show which came first.
  void OnDelta(std::string_view piece) override { heard.push_back("delta " + std::string(piece)); }
  void OnStatus(std::string_view status) override {
    heard.push_back("status " + std::string(status));
  }
  bool Deliver(const ModelAnswer&) override { return true; }
  std::vector<std::string> heard;
};

TEST_F(AskServiceTest, StreamedAskSaysWhenItCompressesBeforeAnyPiece) {
  struct Case {
    std::string name;
    int stored;  // messages already in the session
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"long session", 10, {"status compressing", "delta the answer"}},
      {"short session", 2, {"delta the answer"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string session = "s" + std::to_string(c.stored);
    FillLongSession(session, c.stored);
    // Scripted only when a compression will take it. In the short session it would be used up as
    // the answer itself.
    if (c.stored > 8) model_.Script(ModelTurn::Answer("the summary"));
    model_.Script(ModelTurn::Answer("the answer"));

    RecordingSink sink;
    AskService service(store_, model_, prompts_, events_, settings_);
    AskResult got =
        service.Ask(platform::Context::Background(), AskRequest{session, "next", ""}, &sink);
    ASSERT_TRUE(got.has_value()) << got.error().detail;
    EXPECT_EQ(got->text, "the answer") << "the status changed the answer";
    // Comparing the whole list also shows that the summary's text is not passed to the learner as
    // a piece.
    EXPECT_EQ(sink.heard, c.want);
  }
}

TEST_F(AskServiceTest, FailedCompressionStillAnswersWithTheWholeContext) {
  struct Case {
    std::string name;
    std::function<void(AskServiceTest&)> arrange;
  };
  const std::vector<Case> cases = {
      {"model fails", [](AskServiceTest& t) { t.model_.Script(ModelTurn::Fail("status 503")); }},
      {"empty summary", [](AskServiceTest& t) { t.model_.Script(ModelTurn::Answer("")); }},
      {"summary not saved",
       [](AskServiceTest& t) {
         t.model_.Script(ModelTurn::Answer("the summary"));
         t.store_.fail_save_summary = "disk full (13)";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string session = "f" + std::to_string(&c - cases.data());
    FillLongSession(session, 10);
    const std::size_t calls_before = model_.calls().size();
    const std::string log_before = Log();
    // Must come before the answer is scripted, so that the compression gets the case's turn and
    // the ask's own call gets "the answer".
    c.arrange(*this);
    model_.Script(ModelTurn::Answer("the answer"));

    AskResult got = Ask(session, "next");
    ASSERT_TRUE(got.has_value()) << got.error().detail;
    EXPECT_EQ(got->text, "the answer");
    std::vector<noven_test::RecordedCall> calls = model_.calls();
    ASSERT_EQ(calls.size() - calls_before, 2u);
    // Ten means the raw messages were sent; a compressed context would hold nine. This covers the
    // summary that was made but could not be saved: it is not used either.
    EXPECT_EQ(calls.back().earlier.size(), 10u) << "the uncompressed context";
    EXPECT_FALSE(store_.Summary(session).has_value());
    EXPECT_NE(Log().substr(log_before.size()).find("ok=false err=compress_failed"),
              std::string::npos);
    // Keeps the failure from reaching a case added after the one that sets it.
    store_.fail_save_summary.reset();
  }
}

}  // namespace
}  // namespace noven
