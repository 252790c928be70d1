// A reader/writer lock in which neither side starves: readers share it,
// a writer holds it alone, and they take turns by phases. A reader that
// arrives while a writer holds the lock or waits for it goes in after that
// writer, together with every other reader that arrived meanwhile; a writer
// waits only for the readers already admitted. So a steady stream of writes
// still lets every read through after at most one write, and a steady
// stream of reads holds a write back by at most one read.
//
// Meets the standard SharedMutex requirements (without the try_ members),
// so std::unique_lock and std::shared_lock work with it.
#ifndef PLATFORM_TURN_LOCK_H_
#define PLATFORM_TURN_LOCK_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace platform {

class TurnLock {
 public:
  TurnLock() = default;
  TurnLock(const TurnLock&) = delete;
  TurnLock& operator=(const TurnLock&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  std::mutex mu_;
  std::condition_variable readers_cv_;
  std::condition_variable writers_cv_;
  std::size_t readers_ = 0;          // admitted and not yet gone
  std::size_t readers_waiting_ = 0;  // held back by a writer
  std::size_t writers_waiting_ = 0;
  bool writing_ = false;
  std::uint64_t writes_done_ = 0;  // admits the readers held back by each write
};

}  // namespace platform

#endif  // PLATFORM_TURN_LOCK_H_
