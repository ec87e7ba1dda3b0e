// The toolkit's synchronise call: background work hands a function to the UI
// thread and returns at once, never waiting for it. Once the window loop has
// ended, handed functions are dropped: a post that arrives after the loop
// would otherwise run at the next event pass of whatever loop comes next.
#pragma once

#include <functional>

namespace tessaline {

// Queues fn for the UI thread; safe from any thread, never blocks.
void uiSynchronize(std::function<void()> fn);

// The window loop's life: functions are taken from uiLoopStarted until
// uiLoopEnded, and dropped outside it.
void uiLoopStarted();
void uiLoopEnded();
bool uiLoopRunning();

}  // namespace tessaline
