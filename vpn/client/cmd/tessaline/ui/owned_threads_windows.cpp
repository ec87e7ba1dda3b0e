/*
 * Keeps each thread with a flag that the thread sets as its last step, so that start() can join
 * the finished ones without waiting for a running function; the destructor waits for the rest.
 */
#include "vpn/client/cmd/tessaline/ui/owned_threads_windows.h"

#include <algorithm>
#include <utility>

namespace tessaline {

ownedThreads::~ownedThreads() {
  for (owned& o : threads_) o.thread.join();
}

void ownedThreads::start(std::function<void()> fn) {
  std::erase_if(threads_, [](owned& o) {
    if (!o.ended->load()) return false;
    o.thread.join();
    return true;
  });
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread t([fn = std::move(fn), ended]() mutable {
    fn();
    // What fn captured goes before the thread counts as ended.
    fn = nullptr;
    ended->store(true);
  });
  threads_.push_back({std::move(t), std::move(ended)});
}

}  // namespace tessaline
