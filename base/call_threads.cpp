#include "base/call_threads.h"

namespace base {

void callThreads::start(std::function<void()> task) {
  threads_.emplace_back(std::move(task));
}

void callThreads::end() {
  if (cancel_) cancel_();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

}  // namespace base
