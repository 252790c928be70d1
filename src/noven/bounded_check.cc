/*
 * Callers share one attempt through a shared_ptr and wait on that attempt's own mutex. mu_ guards
 * which attempt is current, Attempt::mu guards its outcome, and where both are held mu_ is taken
 * first.
 */
#include "noven/bounded_check.h"

#include <string>
#include <system_error>
#include <utility>

namespace noven {

BoundedCheck::BoundedCheck(Check check, std::chrono::milliseconds deadline)
    : check_(std::move(check)), deadline_(deadline) {}

BoundedCheck::~BoundedCheck() {
  std::lock_guard lock(mu_);
  if (runner_.joinable()) runner_.join();
}

std::shared_ptr<BoundedCheck::Attempt> BoundedCheck::CurrentAttempt() {
  std::lock_guard lock(mu_);
  if (attempt_) {
    std::lock_guard attemptLock(attempt_->mu);
    if (!attempt_->outcome) return attempt_;
  }
  // The previous run has ended, or there was none: its thread is finishing
  // or finished, so joining it waits for nothing that can hang.
  if (runner_.joinable()) runner_.join();
  attempt_ = std::make_shared<Attempt>();
  try {
    // The thread holds its own shared_ptr and runs check_ with no lock held, so callers can still
    // time out while it hangs.
    runner_ = std::thread([this, attempt = attempt_] {
      platform::Status outcome = check_();
      std::lock_guard attemptLock(attempt->mu);
      attempt->outcome = std::move(outcome);
      attempt->ended.notify_all();
    });
  } catch (const std::system_error& e) {
    attempt_->outcome = platform::Fail(std::string("the check could not start: ") + e.what());
  }
  return attempt_;
}

std::optional<platform::Status> BoundedCheck::Run() {
  std::shared_ptr<Attempt> attempt = CurrentAttempt();
  std::unique_lock lock(attempt->mu);
  // The predicate catches an outcome set before the wait began, when the notification had no
  // listener.
  if (!attempt->ended.wait_for(lock, deadline_, [&] { return attempt->outcome.has_value(); })) {
    return std::nullopt;
  }
  return attempt->outcome;
}

}  // namespace noven
