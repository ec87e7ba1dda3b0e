// The threads an instance runs its work on. A thread whose job has ended
// parks for the next one instead of exiting, so a burst of connections
// costs no thread creation each (with hundreds of threads alive, creating
// and unmapping one costs far more than the connection's own work).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace tessaline::proxy {

class Workers {
 public:
  // At most maxIdle threads stay parked, none for longer than linger; one
  // more that finds no job exits.
  Workers(size_t maxIdle, std::chrono::milliseconds linger);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs job on a parked thread, or on a new one when none is parked: every
  // job accepted starts without waiting for another to end. False once closed.
  bool run(std::function<void()> job);
  // Refuses new jobs, lets the accepted ones run and joins every thread.
  void close();

  // Threads parked now; threads not yet ended.
  size_t idle();
  size_t alive();

 private:
  using Thread = std::list<std::thread>::iterator;
  void loop(Thread self);
  void reapLocked();

  const size_t maxIdle_;
  const std::chrono::milliseconds linger_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  size_t idle_ = 0;     // parked and not yet woken
  size_t wakeups_ = 0;  // woken for a job, not yet awake
  bool closed_ = false;
  std::list<std::thread> threads_;
  std::vector<Thread> exited_;  // to join: kept apart, so none is searched for
};

}  // namespace tessaline::proxy
