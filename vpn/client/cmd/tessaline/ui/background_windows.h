// The client's background work. Each task runs on a thread of its own and
// hands its result back with uiSynchronize; the leaving client waits for the
// tasks still running, so that none outlives the window loop's clean-up.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace tessaline {

void runInBackground(std::function<void()> task);
// True when no task runs any more within limit.
bool waitForBackgroundTasks(std::chrono::nanoseconds limit);
size_t backgroundTasksRunning();

}  // namespace tessaline
