#include "platform/proxy/workers.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace tessaline::proxy {

namespace {

// One parked thread's own mailbox: a job is handed to the very thread that
// takes it, which alone wakes. With one queue and one condition for all,
// every hand-off of a burst made hundreds of threads fight over one lock.
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  std::function<void()> job;
  bool closed = false;
  // Under the pool's lock: whether the slot is in the parked list, and where.
  bool parked = false;
  std::list<std::shared_ptr<Slot>>::iterator at;
};

}  // namespace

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
  // The most recently parked last: a burst takes the threads still warm, and
  // the rest of a quiet pool lingers out.
  std::list<std::shared_ptr<Slot>> parked;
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

  // Parks slot for its next job: empty when the thread is to end instead.
  std::function<void()> next(const std::shared_ptr<Slot>& slot);

  static void loop(const std::shared_ptr<State>& s, std::optional<Thread> self,
                   std::function<void()> job);
};

std::function<void()> Workers::State::next(const std::shared_ptr<Slot>& slot) {
  {
    std::lock_guard lock(mu);
    if (closed || parked.size() >= maxIdle) return nullptr;
    slot->at = parked.insert(parked.end(), slot);
    slot->parked = true;
  }
  std::unique_lock wait(slot->mu);
  if (slot->cv.wait_for(wait, linger, [&] { return slot->job || slot->closed; }) && slot->job)
    return std::exchange(slot->job, nullptr);
  wait.unlock();
  {
    std::lock_guard lock(mu);
    if (slot->parked) {
      parked.erase(slot->at);
      slot->parked = false;
      return nullptr;
    }
  }
  // A run took the slot as the linger ran out: its job is on the way.
  wait.lock();
  slot->cv.wait(wait, [&] { return slot->job || slot->closed; });
  return std::exchange(slot->job, nullptr);
}

void Workers::State::loop(const std::shared_ptr<State>& s, std::optional<Thread> self,
                          std::function<void()> job) {
  auto slot = std::make_shared<Slot>();
  while (job) {
    job();
    // The job's captures end before the thread parks: their destructors may
    // close what another job waits on.
    job = nullptr;
    job = s->next(slot);
  }
  std::lock_guard lock(s->mu);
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
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(s_->mu);
    if (s_->closed) return false;
    s_->reapLocked();
    if (!s_->parked.empty()) {
      // Taken off the list here, so no other job is handed to it.
      slot = std::move(s_->parked.back());
      s_->parked.pop_back();
      slot->parked = false;
    } else if (s_->ending == Ending::join) {
      // Made under the lock, so that close finds every thread to join.
      State::Thread t = s_->threads.emplace(s_->threads.end());
      try {
        *t = std::thread(
            [s = s_, t, job = std::move(job)]() mutable { State::loop(s, t, std::move(job)); });
      } catch (const std::system_error&) {
        s_->threads.erase(t);
        return false;
      }
      return true;
    } else {
      ++s_->detached;
    }
  }
  if (!slot) {
    try {
      std::thread([s = s_, job = std::move(job)]() mutable {
        State::loop(s, std::nullopt, std::move(job));
      }).detach();
    } catch (const std::system_error&) {
      std::lock_guard lock(s_->mu);
      --s_->detached;
      return false;
    }
    return true;
  }
  {
    std::lock_guard lock(slot->mu);
    slot->job = std::move(job);
  }
  slot->cv.notify_one();
  return true;
}

void Workers::close() {
  std::list<std::thread> threads;
  std::list<std::shared_ptr<Slot>> parked;
  {
    std::lock_guard lock(s_->mu);
    s_->closed = true;
    threads.swap(s_->threads);
    parked.swap(s_->parked);
    for (auto& slot : parked) slot->parked = false;
    s_->exited.clear();
  }
  for (auto& slot : parked) {
    {
      std::lock_guard lock(slot->mu);
      slot->closed = true;
    }
    slot->cv.notify_one();
  }
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
}

size_t Workers::idle() {
  std::lock_guard lock(s_->mu);
  return s_->parked.size();
}

size_t Workers::alive() {
  std::lock_guard lock(s_->mu);
  return s_->threads.size() - s_->exited.size() + s_->detached;
}

}  // namespace tessaline::proxy
