// What every store backend must do, as one table of cases run against each
// backend. A backend takes part through a Backend value: its name and a
// function that makes an empty database for one test and returns a factory
// opening stores on it (the database lives as long as the factory; no
// factory means the backend is unavailable and the test skips). Two stores
// from one factory stand for two service instances sharing the database.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <ostream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "noven/postgres_store.h"
#include "noven/read_prefix_check.h"
#include "noven/sqlite_store.h"
#include "noven/store.h"
#include "support/pg_test_db.h"
#include "support/temp_dir.h"

namespace noven {
namespace {

using StoreFactory = std::function<std::unique_ptr<Store>()>;
using FreshDatabase = std::function<StoreFactory()>;

// One entry of the test parameter list. SetUp calls `fresh` once per test, so what a test writes
// is out of reach of the next one.
struct Backend {
  const char* name;
  FreshDatabase fresh;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of Backend.
// Without it a failing parameter would be printed as raw bytes.
void PrintTo(const Backend& backend, std::ostream* out) { *out << backend.name; }

// Turns a status into a comparable string, with "" for success. Tests can then write
// EXPECT_EQ(ErrorOf(call), "") and see the store's own message when the call fails.
std::string ErrorOf(const platform::Status& status) {
  return status ? "" : status.error().message();
}

// The same for calls that return a value. The value is dropped, so a test that needs it must keep
// the result in a variable first, as the page and deletion tests do.
template <class T>
std::string ErrorOf(const platform::Result<T>& result) {
  return result ? "" : result.error().message();
}

// PostgreSQL: a fresh schema of the test cluster; no factory when there is
// no cluster (the binary was run outside ctest).
StoreFactory FreshPostgresDatabase() {
  if (noven_test::TestDatabaseUrl().empty()) return nullptr;
  // Held by shared_ptr because std::function needs a copyable callable. Copies of the factory
  // share one schema, which goes away with the last copy.
  auto schema = std::make_shared<noven_test::PgSchema>(noven_test::TestDatabaseUrl());
  return [schema]() -> std::unique_ptr<Store> {
    auto store = PostgresStore::Open(schema->url());
    if (!store) {
      ADD_FAILURE() << "opening the store: " << store.error().message();
      return nullptr;
    }
    // Dereferencing gives an lvalue and a unique_ptr can't be copied, so the pointer has to be
    // moved out of the result.
    return std::move(*store);
  };
}

// A backend kept in one file: a fresh temporary directory per test, and
// `open(path)` (returning Result<std::unique_ptr<SomeStore>>) called with
// the same file in it for every store.
template <class Open>
FreshDatabase FreshFileDatabase(Open open) {
  // `open` is captured by value in both lambdas because they run long after FreshFileDatabase has
  // returned.
  return [open]() -> StoreFactory {
    // Made when a test calls the outer function, not when the suite is registered. This is what
    // gives each test its own directory, while the inner lambda keeps that directory alive.
    auto dir = std::make_shared<noven_test::TempDir>();
    return [dir, open]() -> std::unique_ptr<Store> {
      // The file name is fixed, so a second call of the same factory opens the same database
      // instead of a new one.
      auto store = open(dir->Child("noven.db"));
      if (!store) {
        ADD_FAILURE() << "opening the store: " << store.error().message();
        return nullptr;
      }
      return std::move(*store);
    };
  };
}

class StoreContractTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    factory_ = GetParam().fresh();
    // GTEST_SKIP returns from SetUp at once, and GoogleTest then leaves out the test body.
    // `store_` stays null in that case, and TearDown still runs.
    if (!factory_) GTEST_SKIP() << "no database for this backend (outside ctest?)";
    store_ = factory_();
    ASSERT_NE(store_, nullptr);
  }

  void TearDown() override {
    // Either pointer can be null here: `store_` after a skip or a failed open, `second_` in a test
    // that never called Second().
    for (auto* store : {&store_, &second_}) {
      if (*store != nullptr) (*store)->Close();
    }
  }

  // A second store on the same database: another service instance.
  Store& Second() {
    // Opened on first use and without a lock. The concurrent tests therefore call Second() on the
    // main thread before they start any worker.
    if (second_ == nullptr) second_ = factory_();
    EXPECT_NE(second_, nullptr);
    return *second_;
  }

  // On failure the expectation is recorded and an empty history is returned. Tests that index into
  // the result first assert its size, use at(), or have just saved a row to it.
  std::vector<StoredMessage> Load(Store& store, std::string_view session) {
    auto messages = store.LoadMessagesWithID(session);
    EXPECT_TRUE(messages.has_value()) << "loading " << session << ": " << ErrorOf(messages);
    return messages.value_or(std::vector<StoredMessage>{});
  }

  SessionSummary Summary(Store& store, std::string_view session) {
    auto summary = store.LoadSummary(session);
    EXPECT_TRUE(summary.has_value())
        << "loading summary of " << session << ": " << ErrorOf(summary);
    // The fallback differs from an empty SessionSummary and from every summary expected below, so
    // a failed load can't pass for "no summary stored".
    return summary.value_or(SessionSummary{"(failed)", "", -1});
  }

  // Declared before the stores, so it is destroyed after them. The factory owns the schema or
  // directory, which must outlive the stores opened on it.
  StoreFactory factory_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<Store> second_;
};

// Fixes both the wording of the argument errors and the order of the checks. Saving empty content
// under the unknown role "x" must report the emptiness, not the role.
TEST_P(StoreContractTest, ArgumentChecksComeFirstAndStoreNothing) {
  Store& store = *store_;
  struct Case {
    const char* name;
    std::function<std::string()> call;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"save, no session", [&] { return ErrorOf(store.SaveMessage("", "user", "q")); },
       "The Sessionid or Content is empty"},
      {"save, no content", [&] { return ErrorOf(store.SaveMessage("s", "assistant", "")); },
       "The Sessionid or Content is empty"},
      {"save, empty beats unknown role", [&] { return ErrorOf(store.SaveMessage("s", "x", "")); },
       "The Sessionid or Content is empty"},
      {"save, role system", [&] { return ErrorOf(store.SaveMessage("s", "system", "q")); },
       "The Role didn't exist,Please enter exist Role"},
      {"save, role in other case", [&] { return ErrorOf(store.SaveMessage("s", "User", "q")); },
       "The Role didn't exist,Please enter exist Role"},
      {"turn, no session", [&] { return ErrorOf(store.SaveTurn("", "q", "a")); },
       "The Sessionid or Content is empty"},
      {"turn, no question", [&] { return ErrorOf(store.SaveTurn("s", "", "a")); },
       "The Sessionid or Content is empty"},
      {"turn, no answer", [&] { return ErrorOf(store.SaveTurn("s", "q", "")); },
       "The Sessionid or Content is empty"},
      {"load, no session", [&] { return ErrorOf(store.LoadMessagesWithID("")); },
       "The sessionID is rmpty"},
      {"summary save, no session", [&] { return ErrorOf(store.SaveSummary("", "t", 1)); },
       "The sessionID or summaryText is empty"},
      {"summary save, no text", [&] { return ErrorOf(store.SaveSummary("s", "", 1)); },
       "The sessionID or summaryText is empty"},
      {"summary load, no session", [&] { return ErrorOf(store.LoadSummary("")); },
       "The sessionID is empty"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), c.want);
  }
  // Several refused calls named the valid session "s". A turn without an answer, for instance,
  // must not leave its question behind as a row.
  EXPECT_EQ(Load(store, "s"), std::vector<StoredMessage>{});
  EXPECT_EQ(Summary(store, "s"), SessionSummary{});
}

TEST_P(StoreContractTest, SessionWithoutRowsReadsEmptyWithoutError) {
  EXPECT_EQ(Load(*store_, "nobody"), std::vector<StoredMessage>{});
  EXPECT_EQ(Summary(*store_, "nobody"), SessionSummary{})
      << "SessionID too stays empty without a summary";
}

TEST_P(StoreContractTest, HistoryComesBackInIdOrderPerSession) {
  struct Save {
    const char* session;
    const char* role;
    const char* content;
  };
  // The saves alternate between sessions whose names are easy to confuse: "S1" differs from "s1"
  // only in case, and "s1x" extends it. A comparison that ignores case or matches prefixes would
  // mix their rows.
  const std::vector<Save> saves = {
      {"s1", "user", "q1"},      {"s2", "user", "other session"},
      {"s1", "assistant", "a1"}, {"S1", "user", "differs only in case"},
      {"s1", "user", "q2"},      {"s1x", "user", "longer name"},
      {"s1", "assistant", "a2"},
  };
  for (const Save& save : saves) {
    ASSERT_EQ(ErrorOf(store_->SaveMessage(save.session, save.role, save.content)), "")
        << "saving " << save.content;
  }
  auto contents = [&](std::string_view session) {
    std::vector<std::string> out;
    // Starting from the smallest value lets the first id pass the check without assuming where a
    // backend begins to count.
    std::int64_t last = std::numeric_limits<std::int64_t>::min();
    for (const StoredMessage& m : Load(*store_, session)) {
      EXPECT_GT(m.ID, last) << "ids must grow within " << session;
      last = m.ID;
      out.push_back(m.Role + ":" + m.Content);
    }
    return out;
  };
  EXPECT_EQ(contents("s1"),
            (std::vector<std::string>{"user:q1", "assistant:a1", "user:q2", "assistant:a2"}));
  EXPECT_EQ(contents("s2"), std::vector<std::string>{"user:other session"});
  EXPECT_EQ(contents("S1"), std::vector<std::string>{"user:differs only in case"});
  EXPECT_EQ(contents("s"), std::vector<std::string>{}) << "a prefix must not match";

  // The set folds duplicates together. Seven saves must leave seven distinct ids, so an id reused
  // in another session would make the set smaller than `saves`.
  std::set<std::int64_t> ids;
  for (const char* session : {"s1", "s2", "S1", "s1x"}) {
    for (const StoredMessage& m : Load(*store_, session)) ids.insert(m.ID);
  }
  EXPECT_EQ(ids.size(), saves.size()) << "ids are shared by all sessions and never repeat";
}

TEST_P(StoreContractTest, MessagesAfterAnIdLeaveOutThatIdAndWhatCameBefore) {
  for (const char* content : {"q1", "a1", "q2", "a2"}) {
    ASSERT_EQ(ErrorOf(store_->SaveMessage("s", "user", content)), "") << "saving " << content;
  }
  ASSERT_EQ(ErrorOf(store_->SaveMessage("other", "user", "not this session")), "");
  // The expected lists are cut from what was really stored, so the cases don't depend on
  // particular id values or on gaps between them.
  const std::vector<StoredMessage> all = Load(*store_, "s");
  ASSERT_EQ(all.size(), 4u);

  struct Case {
    const char* name;
    std::int64_t after;
    std::vector<StoredMessage> want;
  };
  // The bound is exclusive. With rows q1, a1, q2, a2, asking after the id of a1 gives q2 and a2.
  // The "zero" case also requires stored ids to be above 0, since callers can then use 0 for "from
  // the start".
  const std::vector<Case> cases = {
      {"before the first", std::numeric_limits<std::int64_t>::min(), all},
      {"zero", 0, all},
      {"the first id itself", all[0].ID, {all.begin() + 1, all.end()}},
      {"the second id", all[1].ID, {all.begin() + 2, all.end()}},
      {"the last id", all[3].ID, {}},
      {"beyond every id", all[3].ID + 1000, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = store_->LoadMessagesAfter("s", c.after);
    ASSERT_TRUE(got.has_value()) << ErrorOf(got);
    EXPECT_EQ(*got, c.want);
  }
  EXPECT_EQ(ErrorOf(store_->LoadMessagesAfter("", 0)), "The sessionID is rmpty");
}

TEST_P(StoreContractTest, ContentAndSummaryRoundTripByteForByte) {
  std::string every_byte;
  for (int i = 0; i < 256; ++i) every_byte += static_cast<char>(i);
  // Grows in steps of 256 bytes, so it ends at exactly 4096 copies, or 1048576 bytes.
  std::string large;
  while (large.size() < (1u << 20)) large += every_byte;
  struct Case {
    const char* name;
    std::string text;
  };
  // Texts with a NUL are built with an explicit length, because construction from a plain literal
  // would stop at the first NUL. "before", the NUL and "after" make 6 + 1 + 5 = 12 bytes.
  const std::vector<Case> cases = {
      {"NUL inside", std::string("before\0after", 12)},
      {"NUL first and last", std::string("\0x\0", 3)},
      {"only NUL", std::string(1, '\0')},
      {"invalid UTF-8", "\xff\xfe \x80 \xc0\xaf \xed\xa0\x80 \xf4\x90\x80\x80"},
      {"multibyte text", "多字节 — ünïcödé 🙂"},
      {"text that looks escaped", "\\x00 \\000 E'\\n' %s $1"},
      {"quotes and SQL", "'; DROP TABLE history; --"},
      {"every byte value", every_byte},
      {"one MiB of every byte value", large},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // A session per case, so that the single row expected below is the one just saved.
    const std::string session = "bytes-" + std::to_string(i);
    ASSERT_EQ(ErrorOf(store_->SaveMessage(session, "user", c.text)), "");
    std::vector<StoredMessage> messages = Load(*store_, session);
    ASSERT_EQ(messages.size(), 1u);
    // Compared inside EXPECT_TRUE so that a mismatch reports the two sizes. EXPECT_EQ would print
    // both texts, up to a MiB of binary data.
    EXPECT_TRUE(messages[0].Content == c.text)
        << "content came back as " << messages[0].Content.size() << " bytes, not " << c.text.size();
    // The summary needs the id of a message stored in this session, so the message is saved and
    // read back first.
    ASSERT_EQ(ErrorOf(store_->SaveSummary(session, c.text, messages[0].ID)), "");
    EXPECT_TRUE(Summary(*store_, session).SummaryText == c.text) << "the summary did not";
  }
}

TEST_P(StoreContractTest, LaterSummaryStandsAndSessionsStayApart) {
  // Three rows for "s" give a newest id, s[2], and an older one, s[0], to move the summary back
  // to.
  for (const char* session : {"s", "s", "s", "t"}) {
    ASSERT_EQ(ErrorOf(store_->SaveMessage(session, "user", "m")), "");
  }
  const std::vector<StoredMessage> s = Load(*store_, "s");
  const std::int64_t t = Load(*store_, "t").at(0).ID;
  ASSERT_EQ(ErrorOf(store_->SaveSummary("s", "first", s[2].ID)), "");
  EXPECT_EQ(Summary(*store_, "s"), (SessionSummary{"s", "first", s[2].ID}));
  // A smaller until id still replaces: the later write wins, from any instance.
  ASSERT_EQ(ErrorOf(Second().SaveSummary("s", "second", s[0].ID)), "");
  EXPECT_EQ(Summary(*store_, "s"), (SessionSummary{"s", "second", s[0].ID}));
  ASSERT_EQ(ErrorOf(store_->SaveSummary("t", "other", t)), "");
  // Read through the instance that did not write the summary of "t", to show that saving it left
  // the summary of "s" alone for both.
  EXPECT_EQ(Summary(Second(), "s"), (SessionSummary{"s", "second", s[0].ID}));
  EXPECT_EQ(Summary(*store_, "S"), SessionSummary{});
}

// A summary stands for the turns up to its until_id; one whose last turn
// is not (or no longer) stored would bring back what a deletion removed.
TEST_P(StoreContractTest, SummaryIsStoredOnlyWhileItsLastMessageIs) {
  ASSERT_EQ(ErrorOf(store_->SaveTurn("s", "q", "a")), "");
  ASSERT_EQ(ErrorOf(store_->SaveMessage("other", "user", "elsewhere")), "");
  const std::vector<StoredMessage> s = Load(*store_, "s");
  ASSERT_EQ(s.size(), 2u);
  const std::int64_t elsewhere = Load(*store_, "other").at(0).ID;
  // The valid summary that the refused saves below must leave in place. s[1] is the answer, the
  // last row of the session.
  ASSERT_EQ(ErrorOf(store_->SaveSummary("s", "kept", s[1].ID)), "");

  struct Case {
    const char* name;
    std::int64_t until;
  };
  // The last case uses an id that does exist, but in session "other". A backend that looks up the
  // id alone, without the session, would accept it.
  const std::vector<Case> refused = {
      {"zero", 0},
      {"negative", -5},
      {"past every id", s[1].ID + 1000},
      {"largest", std::numeric_limits<std::int64_t>::max()},
      {"smallest", std::numeric_limits<std::int64_t>::min()},
      {"another session's message", elsewhere},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf(store_->SaveSummary("s", "claims too much", c.until)),
              std::string(kSummaryOfMissingTurns));
    EXPECT_EQ(Summary(*store_, "s"), (SessionSummary{"s", "kept", s[1].ID}))
        << "a refused summary replaced the stored one";
  }

  // What a compression that outlived a deletion would save, from either
  // instance.
  ASSERT_EQ(ErrorOf(store_->DeleteSession("s")), "");
  // s[0].ID was a valid bound until the deletion. Trying both instances shows that neither goes by
  // what it knew before the rows were removed.
  for (Store* store : {store_.get(), &Second()}) {
    EXPECT_EQ(ErrorOf(store->SaveSummary("s", "of deleted turns", s[0].ID)),
              std::string(kSummaryOfMissingTurns));
  }
  EXPECT_EQ(Summary(*store_, "s"), SessionSummary{}) << "a deleted session's summary came back";
}

TEST_P(StoreContractTest, TurnIsAQuestionThenItsAnswer) {
  // A row ahead of the turn shows that the turn is appended after existing history. The turn is
  // then expected at positions 1 and 2.
  ASSERT_EQ(ErrorOf(store_->SaveMessage("s", "user", "before")), "");
  ASSERT_EQ(ErrorOf(store_->SaveTurn("s", "the question", "the answer")), "");
  ASSERT_EQ(ErrorOf(store_->SaveTurn("other", "q", "a")), "");
  const std::vector<StoredMessage> got = Load(*store_, "s");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].Role + ":" + got[1].Content, "user:the question");
  EXPECT_EQ(got[2].Role + ":" + got[2].Content, "assistant:the answer");
  EXPECT_LT(got[0].ID, got[1].ID);
  EXPECT_LT(got[1].ID, got[2].ID);
}

// Two asks of one session at once, on one instance or two: each stores its
// question and answer next to each other, never inside the other's.
TEST_P(StoreContractTest, ConcurrentTurnsOfOneSessionNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kTurns = 25;  // 200 turns in all
  // Even-numbered threads write through the first instance and odd-numbered ones through the
  // second, so turns compete both within an instance and between the two.
  Store* stores[] = {store_.get(), &Second()};
  // Sized up front with one list per thread. A worker touches only its own element and the outer
  // vector never grows, so no lock is needed. The lists are read after the join.
  std::vector<std::vector<std::string>> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is captured by value because the loop changes it while threads are starting. The locals
    // captured by reference outlive the workers, which are joined before the test ends.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kTurns; ++i) {
        const std::string tag = std::to_string(t) + "/" + std::to_string(i);
        if (auto s = stores[t % 2]->SaveTurn("shared", "q " + tag, "a " + tag); !s) {
          errors[t].push_back(ErrorOf(s));
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(errors[t], std::vector<std::string>{}) << t;

  const std::vector<StoredMessage> got = Load(*store_, "shared");
  // 2 rows for each of 8 * 25 turns make 400. This stops the test on a mismatch, because the loop
  // below relies on rows coming in pairs.
  ASSERT_EQ(got.size(), static_cast<std::size_t>(2 * kThreads * kTurns));
  for (std::size_t i = 0; i + 1 < got.size(); i += 2) {
    const std::string& question = got[i].Content;
    ASSERT_EQ(got[i].Role, "user") << "row " << i << " should open a turn: " << question;
    // Dropping the two characters "q " leaves the tag. The question "q 3/7" must be followed by
    // "assistant:a 3/7", so an answer from another turn is caught even when the roles alternate
    // correctly.
    ASSERT_EQ(got[i + 1].Role + ":" + got[i + 1].Content, "assistant:a " + question.substr(2))
        << "row " << i + 1 << " is not the answer to " << question;
  }
}

// Each of 16 threads writes 10 messages to its own session and the same 10 to "shared", which
// makes 160 shared rows. The order is checked per thread only, as how the threads mix in "shared"
// is up to scheduling.
TEST_P(StoreContractTest, ConcurrentSavesFromTwoInstancesLoseNothing) {
  constexpr int kThreads = 16;
  constexpr int kSaves = 10;
  Store* stores[] = {store_.get(), &Second()};
  std::vector<std::vector<std::string>> errors(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Store& store = *stores[t % 2];
      const std::string own = "own-" + std::to_string(t);
      for (int i = 0; i < kSaves; ++i) {
        const std::string content = std::to_string(t) + "/" + std::to_string(i);
        for (const std::string& session : {own, std::string("shared")}) {
          if (auto s = store.SaveMessage(session, "user", content); !s) {
            errors[t].push_back(session + ": " + ErrorOf(s));
          }
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::vector<std::string> shared;
  for (const StoredMessage& m : Load(*store_, "shared")) shared.push_back(m.Content);
  EXPECT_EQ(shared.size(), static_cast<std::size_t>(kThreads * kSaves));
  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    EXPECT_EQ(errors[t], std::vector<std::string>{});
    std::vector<std::string> own;
    // Reads through the instance the thread did not use. Thread 0 wrote through stores[0], so its
    // session is loaded from stores[1].
    for (const StoredMessage& m : Load(*stores[1 - t % 2], "own-" + std::to_string(t))) {
      own.push_back(m.Content);
    }
    std::vector<std::string> want;
    std::vector<std::string> in_shared;
    for (int i = 0; i < kSaves; ++i) want.push_back(std::to_string(t) + "/" + std::to_string(i));
    // Picks one thread's rows out of the shared history while keeping their order. The slash is
    // part of the prefix so that thread 1 doesn't also collect "10/3" from thread 10.
    std::copy_if(shared.begin(), shared.end(), std::back_inserter(in_shared),
                 [&](const std::string& c) { return c.starts_with(std::to_string(t) + "/"); });
    EXPECT_EQ(own, want) << "a thread's own session, in its order";
    EXPECT_EQ(in_shared, want) << "a thread's saves in the shared session, in its order";
  }
}

// The guarantee a summary's until_id relies on: whatever a read returns is
// the start of the session's history as it ends up, while saves from two
// instances go on.
TEST_P(StoreContractTest, EveryReadIsAPrefixOfTheFinalHistory) {
  // The helper reports through its return value: an empty string means it found nothing wrong, and
  // other text appears in the failure output.
  EXPECT_EQ(noven_test::ReadsArePrefixes(*store_, Second(), "race"), "");
}

TEST_P(StoreContractTest, HistoryPagesFollowIdsAndCarryTimes) {
  for (int i = 1; i <= 5; ++i) {
    ASSERT_EQ(ErrorOf(store_->SaveMessage("paged", i % 2 ? "user" : "assistant",
                                          "m" + std::to_string(i))),
              "");
  }
  ASSERT_EQ(ErrorOf(store_->SaveMessage("other", "user", "not paged")), "");
  const std::vector<StoredMessage> all = Load(*store_, "paged");
  ASSERT_EQ(all.size(), 5u);

  struct Case {
    const char* name;
    std::int64_t after;
    std::size_t limit;
    std::vector<std::string> want;
  };
  // A page starts after the given id and holds at most `limit` rows. After m2 with limit 2 come m3
  // and m4, and after m4 with limit 100 only m5. A limit of 0 gives an empty page, neither an
  // error nor "no limit".
  const std::vector<Case> cases = {
      {"first page", 0, 2, {"m1", "m2"}},
      {"after the second", all[1].ID, 2, {"m3", "m4"}},
      {"last, short page", all[3].ID, 100, {"m5"}},
      {"past the end", all[4].ID, 100, {}},
      {"no rows asked for", 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = store_->LoadHistoryPage("paged", c.after, c.limit);
    ASSERT_TRUE(page.has_value()) << ErrorOf(page);
    std::vector<std::string> got;
    for (const HistoryEntry& e : *page) {
      got.push_back(e.Content);
      // regex_match must cover the whole string, so the time has whole seconds and ends in Z. A
      // fraction, a numeric offset or a space instead of the T fails.
      EXPECT_TRUE(std::regex_match(e.CreatedAt, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
          << e.CreatedAt;
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_P(StoreContractTest, DeletingASessionRemovesRowsAndSummaryOnly) {
  ASSERT_EQ(ErrorOf(store_->SaveMessage("gone", "user", "forget me")), "");
  // The message is saved before its summary because a summary is accepted only with the id of a
  // stored message of that session.
  ASSERT_EQ(ErrorOf(store_->SaveSummary("gone", "notes about me", Load(*store_, "gone")[0].ID)),
            "");
  ASSERT_EQ(ErrorOf(store_->SaveMessage("kept", "user", "keep me")), "");
  ASSERT_EQ(ErrorOf(store_->SaveSummary("kept", "kept notes", Load(*store_, "kept")[0].ID)), "");

  ASSERT_EQ(ErrorOf(store_->DeleteSession("gone")), "");
  EXPECT_TRUE(Load(*store_, "gone").empty());
  EXPECT_EQ(Summary(*store_, "gone"), SessionSummary{});
  // The untouched session is checked for both its row and its summary, since a deletion could
  // spill over in either place.
  EXPECT_EQ(Load(*store_, "kept").size(), 1u);
  EXPECT_EQ(Summary(*store_, "kept").SummaryText, "kept notes");
  EXPECT_EQ(ErrorOf(store_->DeleteSession("never-there")), "") << "deleting nothing is no error";
  // The result is kept in a variable here because ErrorOf would drop the `residue` value. The
  // assertion comes first, as `residue` exists only on success.
  auto deleted = store_->DeleteSession("kept");
  ASSERT_TRUE(deleted.has_value()) << ErrorOf(deleted);
  EXPECT_EQ(deleted->residue, "") << "nothing kept the store from clearing the deleted text";
  // The store must still answer after deletions, including one that found nothing to delete.
  EXPECT_EQ(ErrorOf(store_->Ping()), "");
}

// The function is only stored here and runs in SetUp, so registering the suite opens no database.
// A separate suite per backend gives its tests their own name prefix for filtering.
INSTANTIATE_TEST_SUITE_P(Postgres, StoreContractTest,
                         ::testing::Values(Backend{"PostgreSQL", FreshPostgresDatabase}));
INSTANTIATE_TEST_SUITE_P(Sqlite, StoreContractTest,
                         ::testing::Values(Backend{"SQLite",
                                                   FreshFileDatabase([](const std::string& path) {
                                                     // Receives the path of noven.db in the test's
                                                     // directory. It runs once per store, so for Second()
                                                     // it is called on a file that already exists and may
                                                     // hold rows.
                                                     return BuildDatabase(path);
                                                   })}));

}  // namespace
}  // namespace noven
