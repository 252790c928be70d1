// A cancellation context: a request's lifetime as seen by the work it starts.
// It ends when it is cancelled (say, the client went away) or when its
// deadline passes, and it ends whenever its parent ends. Work that blocks
// polls Done() often enough to stop promptly.
//
// A context may also carry values for the work below it to find, each in a
// child of its own (WithValue): what the request's handler knows that its
// callees' callees need, without every signature in between passing it on.
// Contexts are thread-safe: every member may be called from any thread.
#ifndef PLATFORM_CANCELLATION_H_
#define PLATFORM_CANCELLATION_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <typeinfo>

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
  // A child that carries `value` and otherwise ends as `parent` does. The
  // child and its descendants find the value with Value<T>(), unless a
  // nearer descendant carries a value of the same type of its own.
  template <class T>
  static std::shared_ptr<Context> WithValue(std::shared_ptr<const Context> parent,
                                            std::shared_ptr<T> value) {
    static_assert(!std::is_const_v<T>, "Value<T>() finds a value by its type without const");
    return std::make_shared<Context>(Key(), std::move(parent),
                                     std::shared_ptr<void>(std::move(value)), &typeid(T));
  }

  // Public for make_shared, which puts each context and its reference
  // count in one allocation (every request makes some); only the
  // factories above can name a Key.
  Context(Key, std::shared_ptr<const Context> parent, std::optional<Clock::time_point> deadline);
  Context(Key, std::shared_ptr<const Context> parent, std::shared_ptr<void> value,
          const std::type_info* value_type);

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

  // The value of type T carried by this context or the nearest ancestor
  // that carries one; null when none does. The value is shared, not
  // copied: whether it may be changed from several threads is for its own
  // type to say.
  template <class T>
  T* Value() const {
    return static_cast<T*>(FindValue(typeid(T)));
  }

 private:
  void* FindValue(const std::type_info& type) const;

  // When this context or an ancestor was cancelled, if it was.
  std::optional<Clock::time_point> CanceledAt() const;

  static constexpr int64_t kNotCanceled = INT64_MAX;

  std::shared_ptr<const Context> parent_;
  std::optional<Clock::time_point> deadline_;
  // Set when the context is made and never changed, so reads need no lock.
  std::shared_ptr<void> value_;
  const std::type_info* value_type_ = nullptr;
  std::atomic<int64_t> canceled_at_{kNotCanceled};  // Clock ticks since epoch
};

}  // namespace platform

#endif  // PLATFORM_CANCELLATION_H_
