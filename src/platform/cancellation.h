// A cancellation context: a request's lifetime as seen by the work it starts.
// It ends when it is cancelled (say, the client went away) or when its
// deadline passes, and it ends whenever its parent ends. Work that blocks
// polls Done() often enough to stop promptly.
#ifndef PLATFORM_CANCELLATION_H_
#define PLATFORM_CANCELLATION_H_

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>

namespace platform {

class Context {
  struct Key {
    explicit Key() = default;
  };

 public:
  using Clock = std::chrono::steady_clock;

  enum class State { kActive, kCanceled, kDeadlineExceeded };

  // A context that never ends on its own.
  static std::shared_ptr<Context> Background();
  // A child that can be cancelled on its own.
  static std::shared_ptr<Context> WithCancel(std::shared_ptr<const Context> parent);
  // A child that also ends at `deadline` (or earlier, if the parent's comes first).
  static std::shared_ptr<Context> WithDeadline(std::shared_ptr<const Context> parent,
                                               Clock::time_point deadline);
  static std::shared_ptr<Context> WithTimeout(std::shared_ptr<const Context> parent,
                                              Clock::duration timeout);

  // Public for make_shared, which puts each context and its reference
  // count in one allocation (a request makes one on every path); only the
  // factories above can name a Key.
  Context(Key, std::shared_ptr<const Context> parent, std::optional<Clock::time_point> deadline);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // Ends this context and its children. Safe from any thread; later calls do nothing.
  void Cancel();

  bool Done() const { return state() != State::kActive; }

  // Why the context ended: whichever came first of a cancellation (of this
  // context or an ancestor) and the deadline.
  State state() const;

  bool DeadlineExceeded() const { return state() == State::kDeadlineExceeded; }

  // The earliest deadline along the chain, if any.
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // Time left before the deadline (zero once passed); nullopt without one.
  std::optional<Clock::duration> Remaining() const;

 private:
  // When this context or an ancestor was cancelled, if it was.
  std::optional<Clock::time_point> CanceledAt() const;

  static constexpr int64_t kNotCanceled = INT64_MAX;

  std::shared_ptr<const Context> parent_;
  std::optional<Clock::time_point> deadline_;
  std::atomic<int64_t> canceled_at_{kNotCanceled};  // Clock ticks since epoch
};

}  // namespace platform

#endif  // PLATFORM_CANCELLATION_H_
