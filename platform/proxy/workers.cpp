#include "platform/proxy/workers.h"

namespace tessaline::proxy {

Workers::Workers(size_t maxIdle, std::chrono::milliseconds linger)
    : maxIdle_(maxIdle), linger_(linger) {}

Workers::~Workers() {
  close();
}

bool Workers::run(std::function<void()> job) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  reapLocked();
  jobs_.push_back(std::move(job));
  // A parked thread counted here is woken for this job alone: counting it
  // again for the next one would leave that job waiting for a thread to end.
  if (idle_ > 0) {
    --idle_;
    ++wakeups_;
    cv_.notify_one();
    return true;
  }
  Thread t = threads_.emplace(threads_.end());
  *t = std::thread([this, t] { loop(t); });
  return true;
}

void Workers::loop(Thread self) {
  std::unique_lock lock(mu_);
  for (;;) {
    if (!jobs_.empty()) {
      std::function<void()> job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      // The job's captures end before the lock is taken again: their
      // destructors may close what another job waits on.
      job = nullptr;
      lock.lock();
      continue;
    }
    if (closed_ || idle_ >= maxIdle_) break;
    ++idle_;
    if (!cv_.wait_for(lock, linger_, [&] { return wakeups_ > 0 || closed_; })) {
      --idle_;
      break;
    }
    if (wakeups_ > 0) {
      --wakeups_;
    } else {
      --idle_;
    }
  }
  // Joined by the next run, or by close.
  if (!closed_) exited_.push_back(self);
}

// Joins the threads that have exited, so a long run keeps no dead ones.
void Workers::reapLocked() {
  for (Thread t : exited_) {
    t->join();
    threads_.erase(t);
  }
  exited_.clear();
}

void Workers::close() {
  std::list<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    threads.swap(threads_);
    exited_.clear();
  }
  cv_.notify_all();
  for (std::thread& t : threads) {
    if (t.joinable()) t.join();
  }
}

size_t Workers::idle() {
  std::lock_guard lock(mu_);
  return idle_;
}

size_t Workers::alive() {
  std::lock_guard lock(mu_);
  return threads_.size() - exited_.size();
}

}  // namespace tessaline::proxy
