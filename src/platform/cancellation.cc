/*
 * Contexts form a chain in which each child owns its parent and the parent knows nothing of its
 * children. Deadlines are settled at construction, while cancellations and values are found by
 * walking up the chain on each call, so Cancel writes one atomic and descendants notice when they
 * next ask.
 */
#include "platform/cancellation.h"

#include <algorithm>

namespace platform {

Context::Context(Key, std::shared_ptr<const Context> parent,
                 std::optional<Clock::time_point> deadline)
    : parent_(std::move(parent)), deadline_(deadline) {
  // The parent's deadline is already the earliest of its own chain, so one comparison covers all
  // ancestors.
  if (parent_ && parent_->deadline_) {
    deadline_ = deadline_ ? std::min(*deadline_, *parent_->deadline_) : parent_->deadline_;
  }
}

Context::Context(Key, std::shared_ptr<const Context> parent, std::shared_ptr<void> value,
                 const std::type_info* value_type)
    : Context(Key(), std::move(parent), std::nullopt) {
  value_ = std::move(value);
  value_type_ = value_type;
}

std::shared_ptr<Context> Context::Background() {
  return std::make_shared<Context>(Key(), nullptr, std::nullopt);
}

std::shared_ptr<Context> Context::WithCancel(std::shared_ptr<const Context> parent) {
  return std::make_shared<Context>(Key(), std::move(parent), std::nullopt);
}

std::shared_ptr<Context> Context::WithDeadline(std::shared_ptr<const Context> parent,
                                               Clock::time_point deadline) {
  return std::make_shared<Context>(Key(), std::move(parent), deadline);
}

std::shared_ptr<Context> Context::WithTimeout(std::shared_ptr<const Context> parent,
                                              Clock::duration timeout) {
  return WithDeadline(std::move(parent), Clock::now() + timeout);
}

void Context::Cancel() {
  int64_t expected = kNotCanceled;
  // Succeeds only while no time is stored, so the first cancellation keeps its time.
  canceled_at_.compare_exchange_strong(expected, Clock::now().time_since_epoch().count());
}

std::optional<Context::Clock::time_point> Context::CanceledAt() const {
  std::optional<Clock::time_point> earliest;
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    int64_t ticks = c->canceled_at_.load(std::memory_order_acquire);
    if (ticks == kNotCanceled) continue;
    Clock::time_point at{Clock::duration(ticks)};
    earliest = earliest ? std::min(*earliest, at) : at;
  }
  return earliest;
}

Context::State Context::state() const {
  std::optional<Clock::time_point> canceled = CanceledAt();
  // Times are compared so that the answer stays the same later: with a deadline at 10 s, a cancel
  // at 8 s still reads kCanceled at 12 s, but one at 11 s reads kDeadlineExceeded. A tie goes to
  // the deadline.
  if (canceled && (!deadline_ || *canceled < *deadline_)) return State::kCanceled;
  if (deadline_ && Clock::now() >= *deadline_) return State::kDeadlineExceeded;
  return State::kActive;
}

void* Context::FindValue(const std::type_info& type) const {
  for (const Context* c = this; c != nullptr; c = c->parent_.get()) {
    // The walk starts at this context, so the nearest value of a type hides those further up.
    if (c->value_type_ != nullptr && *c->value_type_ == type) return c->value_.get();
  }
  return nullptr;
}

std::optional<Context::Clock::duration> Context::Remaining() const {
  if (!deadline_) return std::nullopt;
  return std::max(Clock::duration::zero(), *deadline_ - Clock::now());
}

}  // namespace platform
