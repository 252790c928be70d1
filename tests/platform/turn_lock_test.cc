#include "platform/turn_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace platform {
namespace {

// Readers that overlap so that one always holds the lock would shut a
// writer out for good under a lock that lets readers in while others read.
// Here each write waits for one read phase at most.
TEST(TurnLockTest, WriterGetsInWhileOverlappingReadersKeepTheLockHeld) {
  TurnLock lock;
  constexpr int kReaders = 4;
  constexpr long kReadCap = 2'000'000;  // reads per reader if the writer never got in
  constexpr int kWrites = 20;
  std::atomic<bool> writes_done{false};
  std::atomic<int> readers_in{0};
  std::atomic<int> readers_reading{0};  // readers past their first read
  std::vector<long> reads(kReaders, 0);
  int shared_value = 0;

  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      while (!writes_done && reads[r] < kReadCap) {
        std::shared_lock<TurnLock> read(lock);
        ++readers_in;
        volatile int seen = shared_value;
        (void)seen;
        std::this_thread::yield();
        --readers_in;
        if (++reads[r] == 1) ++readers_reading;
      }
    });
  }
  std::thread writer([&] {
    // The writer comes only once every reader is reading, so that it meets
    // the overlapping readers rather than an empty lock.
    while (readers_reading < kReaders) std::this_thread::yield();
    for (int w = 0; w < kWrites; ++w) {
      std::unique_lock<TurnLock> write(lock);
      EXPECT_EQ(readers_in.load(), 0) << "a reader was inside while the writer held the lock";
      ++shared_value;
    }
    writes_done = true;
  });
  writer.join();
  for (std::thread& reader : readers) reader.join();

  EXPECT_EQ(shared_value, kWrites);
  for (int r = 0; r < kReaders; ++r) {
    EXPECT_LT(reads[r], kReadCap) << "reader " << r << " ran out its reads: the writer starved";
  }
}

}  // namespace
}  // namespace platform
