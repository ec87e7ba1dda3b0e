// The threads an instance runs its work on. A thread whose job has ended
// parks for the next one instead of exiting, so a burst of connections
// costs no thread creation each (with hundreds of threads alive, creating
// and unmapping one costs far more than the connection's own work).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace tessaline::proxy {

class Workers {
 public:
  // join: close waits for every thread, as the owner's jobs use the owner.
  // detach: close only ends the parked threads; a job still running ends on
  // its own, and may be the one that drops the owner.
  enum class Ending { join, detach };

  // At most maxIdle threads stay parked, none for longer than linger; one
  // more that finds no job exits.
  Workers(size_t maxIdle, std::chrono::milliseconds linger, Ending ending = Ending::join);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Runs job on a parked thread, or on a new one when none is parked: every
  // job accepted starts without waiting for another to end. False once
  // closed, or when no thread could be started.
  bool run(std::function<void()> job);
  // Refuses new jobs; with join, lets the accepted ones run and joins every
  // thread.
  void close();

  // Threads parked now; threads not yet ended.
  size_t idle();
  size_t alive();

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace tessaline::proxy
