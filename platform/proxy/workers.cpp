#include "platform/proxy/workers.h"

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tessaline::proxy {

// Shared with every thread, so that a detached thread outlives the pool
// that started it.
struct Workers::State {
  using Thread = std::list<std::thread>::iterator;

  State(size_t maxIdle, std::chrono::milliseconds linger, Ending ending)
      : maxIdle(maxIdle), linger(linger), ending(ending) {}

  const size_t maxIdle;
  const std::chrono::milliseconds linger;
  const Ending ending;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  size_t idle = 0;      // parked and not yet woken
  size_t wakeups = 0;   // woken for a job, not yet awake
  size_t detached = 0;  // detached threads not yet ended
  bool closed = false;
  std::list<std::thread> threads;  // joined ones
  std::vector<Thread> exited;      // to join: kept apart, so none is searched for

  // Joins the threads that have exited, so a long run keeps no dead ones.
  void reapLocked() {
    for (Thread t : exited) {
      t->join();
      threads.erase(t);
    }
    exited.clear();
  }

  static void loop(const std::shared_ptr<State>& s, std::optional<Thread> self);
};

void Workers::State::loop(const std::shared_ptr<State>& s, std::optional<Thread> self) {
  std::unique_lock lock(s->mu);
  for (;;) {
    if (!s->jobs.empty()) {
      std::function<void()> job = std::move(s->jobs.front());
      s->jobs.pop_front();
      lock.unlock();
      job();
      // The job's captures end before the lock is taken again: their
      // destructors may close what another job waits on.
      job = nullptr;
      lock.lock();
      continue;
    }
    if (s->closed || s->idle >= s->maxIdle) break;
    ++s->idle;
    if (!s->cv.wait_for(lock, s->linger, [&] { return s->wakeups > 0 || s->closed; })) {
      --s->idle;
      break;
    }
    if (s->wakeups > 0) {
      --s->wakeups;
    } else {
      --s->idle;
    }
  }
  if (!self) {
    --s->detached;
  } else if (!s->closed) {
    // Joined by the next run, or by close.
    s->exited.push_back(*self);
  }
}

Workers::Workers(size_t maxIdle, std::chrono::milliseconds linger, Ending ending)
    : s_(std::make_shared<State>(maxIdle, linger, ending)) {}

Workers::~Workers() {
  close();
}

bool Workers::run(std::function<void()> job) {
  std::lock_guard lock(s_->mu);
  if (s_->closed) return false;
  s_->reapLocked();
  s_->jobs.push_back(std::move(job));
  // A parked thread counted here is woken for this job alone: counting it
  // again for the next one would leave that job waiting for a thread to end.
  if (s_->idle > 0) {
    --s_->idle;
    ++s_->wakeups;
    s_->cv.notify_one();
    return true;
  }
  if (s_->ending == Ending::detach) {
    ++s_->detached;
    std::thread([s = s_] { State::loop(s, std::nullopt); }).detach();
    return true;
  }
  State::Thread t = s_->threads.emplace(s_->threads.end());
  *t = std::thread([s = s_, t] { State::loop(s, t); });
  return true;
}

void Workers::close() {
  std::list<std::thread> threads;
  {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    threads.swap(s_->threads);
    s_->exited.clear();
  }
  s_->cv.notify_all();
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
}

size_t Workers::idle() {
  std::lock_guard lock(s_->mu);
  return s_->idle;
}

size_t Workers::alive() {
  std::lock_guard lock(s_->mu);
  return s_->threads.size() - s_->exited.size() + s_->detached;
}

}  // namespace tessaline::proxy
