#include "vpn/client/cmd/tessaline/ui/background_windows.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>

namespace tessaline {
namespace {

// Never destroyed: a task may end while the process's statics go.
struct taskCount {
  std::mutex mu;
  std::condition_variable idle;
  size_t running = 0;
};

taskCount& tasks() {
  static taskCount* count = new taskCount();
  return *count;
}

}  // namespace

void runInBackground(std::function<void()> task) {
  taskCount& c = tasks();
  {
    std::lock_guard lock(c.mu);
    ++c.running;
  }
  std::thread([task = std::move(task)]() mutable {
    task();
    // What the task captured goes before it counts as ended.
    task = nullptr;
    taskCount& c = tasks();
    std::lock_guard lock(c.mu);
    if (--c.running == 0) c.idle.notify_all();
  }).detach();
}

bool waitForBackgroundTasks(std::chrono::nanoseconds limit) {
  taskCount& c = tasks();
  std::unique_lock lock(c.mu);
  return c.idle.wait_for(lock, limit, [&] { return c.running == 0; });
}

size_t backgroundTasksRunning() {
  taskCount& c = tasks();
  std::lock_guard lock(c.mu);
  return c.running;
}

}  // namespace tessaline
