/*
 * Tests values attached to a context: lookup goes by type, from a context up through its ancestors
 * to the nearest carrier, and gives null if there is none. A carrier is also a context of its own,
 * which can be cancelled and which ends with its parent. It shares ownership of the value, and
 * lookups from other threads must keep working while it is cancelled.
 */
#include "platform/cancellation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

using namespace std::chrono_literals;

struct Owner {
  std::string name;
};

struct Tally {
  int count = 0;
};

TEST(ContextValueTest, IsFoundFromTheCarrierAndBelowItOnly) {
  auto root = Context::WithCancel(Context::Background());
  auto alice = std::make_shared<Owner>(Owner{"alice"});
  auto carrier = Context::WithValue(root, alice);
  auto child = Context::WithCancel(carrier);
  auto grandchild = Context::WithTimeout(child, 1h);
  auto bob = std::make_shared<Owner>(Owner{"bob"});
  auto nearer = Context::WithValue(grandchild, bob);
  auto unrelated = Context::WithCancel(Context::Background());

  struct Case {
    std::string name;
    std::shared_ptr<const Context> from;
    const Owner* want;
  };
  // Addresses are compared, not names, so a copy of alice would fail. The search goes upwards:
  // root lies above the carrier and finds nothing, while nearer finds bob before it could reach
  // alice.
  const std::vector<Case> cases = {
      {"the context that carries it", carrier, alice.get()},
      {"a cancellable child", child, alice.get()},
      {"a grandchild with a deadline", grandchild, alice.get()},
      {"below a nearer value of the same type", nearer, bob.get()},
      {"the carrier's parent", root, nullptr},
      {"an unrelated context", unrelated, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.from->Value<Owner>(), c.want);
  }
  EXPECT_EQ(nearer->Value<Tally>(), nullptr) << "a value of one type was found as another";
}

TEST(ContextValueTest, CarrierEndsWithItsParentAndOnItsOwn) {
  auto parent = Context::WithTimeout(Context::Background(), 1h);
  auto carrier = Context::WithValue(parent, std::make_shared<Tally>());
  EXPECT_EQ(carrier->deadline(), parent->deadline()) << "the carrier lost its parent's deadline";

  carrier->Cancel();
  EXPECT_TRUE(carrier->Done());
  EXPECT_FALSE(parent->Done()) << "cancelling the carrier ended its parent";

  // A fresh carrier is needed, as the first was cancelled by itself and would show nothing about
  // the parent.
  auto second = Context::WithValue(parent, std::make_shared<Tally>());
  parent->Cancel();
  EXPECT_EQ(second->state(), Context::State::kCanceled)
      << "work under the carrier would outlive the request it serves";
}

TEST(ContextValueTest, ContextKeepsItsValueAliveUntilItGoes) {
  auto tally = std::make_shared<Tally>();
  std::weak_ptr<Tally> watched = tally;
  // The move leaves the context as the sole owner; a shared_ptr kept here would hold the value
  // alive, and the last check could not pass.
  std::shared_ptr<const Context> ctx = Context::WithValue(Context::Background(), std::move(tally));
  ASSERT_FALSE(watched.expired()) << "the maker's pointer was the value's only owner";
  ctx->Value<Tally>()->count = 3;
  EXPECT_EQ(watched.lock()->count, 3) << "the value was copied, not shared";
  ctx.reset();
  EXPECT_TRUE(watched.expired()) << "the value outlived every context that carried it";
}

// Threads that each make contexts of their own below one carrier, as the
// parts of one request do, all find its one value while it is cancelled.
TEST(ContextValueTest, ThreadsFindTheValueWhileTheCarrierIsCancelled) {
  auto carrier = Context::WithValue(Context::Background(), std::make_shared<Tally>());
  const Tally* want = carrier->Value<Tally>();
  constexpr int kThreads = 4;
  constexpr int kLookups = 2000;
  // Each thread writes its own slot, so the counts need no lock; they are read after the joins.
  std::vector<int> found(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLookups; ++i) {
        auto own = Context::WithCancel(carrier);
        if (own->Value<Tally>() == want) ++found[t];
      }
    });
  }
  // The cancellation comes at no fixed point among the lookups and may even fall before some
  // threads begin; the value must be found either way.
  carrier->Cancel();
  for (std::thread& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(found[t], kLookups) << "thread " << t << " missed the value";
  }
}

}  // namespace
}  // namespace platform
