// Threads that their owner joins when it goes, so that none of them outlives
// the client state it reports to, nor the process's statics.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace tessaline {

class ownedThreads {
 public:
  ownedThreads() = default;
  // Joins every thread: the owner stops them first.
  ~ownedThreads();
  ownedThreads(const ownedThreads&) = delete;
  ownedThreads& operator=(const ownedThreads&) = delete;

  // Joins the threads already ended, then starts fn on one more.
  void start(std::function<void()> fn);

 private:
  struct owned {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::vector<owned> threads_;
};

}  // namespace tessaline
