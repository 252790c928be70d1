// A check that may hang (a store behind a lock, a server that stopped
// answering) run so that its caller waits no longer than a deadline.
//
// The check runs on a thread of its own. A call that finds the previous
// run still going waits for that run instead of starting another, so a
// hung check holds one thread however often it is asked for. Once the
// previous run has ended, a call starts a fresh one: no outcome is kept,
// so the outcome follows what it checks as it changes.
// Thread-safe: any number of threads may call Run at once.
#ifndef NOVEN_BOUNDED_CHECK_H_
#define NOVEN_BOUNDED_CHECK_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/error.h"

namespace noven {

class BoundedCheck {
 public:
  using Check = std::function<platform::Status()>;

  BoundedCheck(Check check, std::chrono::milliseconds deadline);
  // Waits for a run still going: whatever the check touches must outlive
  // this object, and a hung check delays its destruction until it ends.
  ~BoundedCheck();
  BoundedCheck(const BoundedCheck&) = delete;
  BoundedCheck& operator=(const BoundedCheck&) = delete;

  // The outcome of a run, or nothing when none ended within the deadline.
  // A thread that cannot be started is a failed run.
  std::optional<platform::Status> Run();

  std::chrono::milliseconds deadline() const { return deadline_; }

 private:
  struct Attempt {
    std::mutex mu;
    std::condition_variable ended;
    std::optional<platform::Status> outcome;  // set once, when the run ends
  };
  // The run to wait for: the one going, or a new one.
  std::shared_ptr<Attempt> CurrentAttempt();

  const Check check_;
  const std::chrono::milliseconds deadline_;
  std::mutex mu_;  // guards attempt_ and runner_
  std::shared_ptr<Attempt> attempt_;
  std::thread runner_;
};

}  // namespace noven

#endif  // NOVEN_BOUNDED_CHECK_H_
