// The threads a call starts for its own work, which must all have ended
// before the call returns.
#pragma once

#include <functional>
#include <thread>
#include <vector>

namespace base {

// Ends the call's work (cancel, typically the end of the context the tasks
// watch) and joins every task it started, at end() or at the latest when it
// goes. A task left running past its call would answer after the caller moved
// on, through resources the caller may already have released, and could run
// into the process's exit still holding the per-thread state of the libraries
// it used, which their exit clean-up no longer frees. The tasks must honour
// the cancel promptly: the join waits for the slowest.
class callThreads {
 public:
  explicit callThreads(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  callThreads(const callThreads&) = delete;
  callThreads& operator=(const callThreads&) = delete;
  ~callThreads() { end(); }

  void start(std::function<void()> task);
  void end();

 private:
  std::function<void()> cancel_;
  std::vector<std::thread> threads_;
};

}  // namespace base
