/*
 * Exercises the mark that tells event loop threads from others: setting it on one thread must not
 * show on another, and a blocking call on a marked thread must abort in builds without NDEBUG.
 */
#include <thread>

#include <gtest/gtest.h>

#include "platform/may_block.h"

namespace {

TEST(MayBlockTest, OnlyThreadsThatRunAnEventLoopAreMarked) {
  EXPECT_FALSE(platform::OnEventLoop()) << "the test's own thread runs no loop";
  bool marked = false;
  std::thread([&marked] {
    platform::MarkEventLoopThread();
    marked = platform::OnEventLoop();
  }).join();
  EXPECT_TRUE(marked);
  EXPECT_FALSE(platform::OnEventLoop()) << "the mark leaked to another thread";
  platform::ExpectMayBlock("a call off the loops");  // must not abort
}

#ifndef NDEBUG
// The death test's statement runs in a child process, so its mark and abort do not touch the test
// process.
TEST(MayBlockDeathTest, BlockingCallOnAnEventLoopAborts) {
  EXPECT_DEATH(
      {
        platform::MarkEventLoopThread();
        platform::ExpectMayBlock("an SQLite write");
      },
      "an SQLite write would block an event loop thread");
}
#endif

}  // namespace
