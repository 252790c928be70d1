#include "platform/http/handler_pool.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include <pthread.h>

namespace platform::http {

namespace {

struct Worker;

}  // namespace

struct HandlerPool::State {
  explicit State(Limits l) : limits(l) {}

  const Limits limits;
  mutable std::mutex mu;
  mutable std::condition_variable changed;  // busy or live went down
  std::vector<Worker*> parked;              // the most recently parked last
  std::vector<pthread_t> ended;             // to be joined
  std::size_t busy = 0;
  std::size_t live = 0;
  bool stopped = false;
  bool joining = true;  // false once Stop has joined what it could
};

namespace {

struct Worker {
  std::shared_ptr<HandlerPool::State> state;
  std::function<void()> job;
  bool has_job = false;
  std::condition_variable wake;
};

// Parks `w` until a job comes, the park time runs out or the owner stops.
// Called with the lock held; true when a job came.
bool Park(Worker* w, std::unique_lock<std::mutex>& lock) {
  HandlerPool::State& s = *w->state;
  if (s.stopped || s.parked.size() >= s.limits.max_parked) return false;
  s.parked.push_back(w);
  bool got_job = w->wake.wait_for(lock, s.limits.park_time, [&] {
    return w->has_job || s.stopped;
  }) && w->has_job;
  if (got_job) return true;
  // Run() takes a worker off the list before handing it a job.
  s.parked.erase(std::remove(s.parked.begin(), s.parked.end(), w), s.parked.end());
  return false;
}

void* WorkerMain(void* arg) {
  Worker* w = static_cast<Worker*>(arg);
  std::shared_ptr<HandlerPool::State> state = w->state;
  for (;;) {
    w->job();
    // The job's captures go before the thread waits for the next one.
    w->job = nullptr;
    std::unique_lock<std::mutex> lock(state->mu);
    --state->busy;
    state->changed.notify_all();
    if (Park(w, lock)) {
      w->has_job = false;
      continue;
    }
    --state->live;
    if (state->joining) {
      state->ended.push_back(::pthread_self());
    } else {
      ::pthread_detach(::pthread_self());
    }
    state->changed.notify_all();
    lock.unlock();
    delete w;
    return nullptr;
  }
}

void JoinAll(const std::vector<pthread_t>& threads) {
  for (pthread_t t : threads) ::pthread_join(t, nullptr);
}

}  // namespace

HandlerPool::HandlerPool(Limits limits) : state_(std::make_shared<State>(limits)) {}

HandlerPool::~HandlerPool() { Stop(); }

bool HandlerPool::Run(std::function<void()> job) {
  std::vector<pthread_t> ended;
  std::unique_lock<std::mutex> lock(state_->mu);
  if (state_->stopped) return false;
  ended.swap(state_->ended);
  ++state_->busy;
  if (!state_->parked.empty()) {
    Worker* w = state_->parked.back();
    state_->parked.pop_back();
    w->job = std::move(job);
    w->has_job = true;
    lock.unlock();
    w->wake.notify_one();
    JoinAll(ended);
    return true;
  }
  ++state_->live;
  lock.unlock();
  JoinAll(ended);

  auto* w = new Worker{state_, std::move(job), false, {}};
  pthread_attr_t attr;
  bool started = ::pthread_attr_init(&attr) == 0;
  if (started) {
    if (state_->limits.stack_size > 0)
      ::pthread_attr_setstacksize(&attr, state_->limits.stack_size);
    pthread_t thread;
    started = ::pthread_create(&thread, &attr, WorkerMain, w) == 0;
    ::pthread_attr_destroy(&attr);
  }
  if (!started) {
    delete w;
    lock.lock();
    --state_->busy;
    --state_->live;
    state_->changed.notify_all();
  }
  return started;
}

std::size_t HandlerPool::busy() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->busy;
}

bool HandlerPool::WaitIdle(Clock::time_point deadline) const {
  std::unique_lock<std::mutex> lock(state_->mu);
  return state_->changed.wait_until(lock, deadline, [&] { return state_->busy == 0; });
}

void HandlerPool::Stop() {
  std::unique_lock<std::mutex> lock(state_->mu);
  state_->stopped = true;
  for (Worker* w : state_->parked) w->wake.notify_one();
  // Parked threads end promptly; each records itself in `ended` as it goes.
  state_->changed.wait(lock, [&] { return state_->parked.empty(); });
  state_->joining = false;
  std::vector<pthread_t> ended;
  ended.swap(state_->ended);
  lock.unlock();
  JoinAll(ended);
}

}  // namespace platform::http
