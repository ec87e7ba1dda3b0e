// The toolkit's synchronise call: background work hands a function to the UI
// thread and returns at once, never waiting for it. Once the window loop has
// ended, handed functions are dropped: a post that arrives after the loop
// would otherwise run at the next event pass of whatever loop comes next.
#pragma once

#include <functional>

#include "base/context.h"

namespace tessaline {

// Queues fn for the UI thread; safe from any thread, never blocks. It runs
// only while the loop that was running at the call still runs.
void uiSynchronize(std::function<void()> fn);
// The same for work that began under the loop of loopContext: its hand-back
// is dropped once that loop has ended, even when a later loop runs (a test
// starts one per case), so it never reaches a state record that is gone.
void uiSynchronizeWithin(const base::ContextPtr& loopContext, std::function<void()> fn);

// The window loop's life: functions are taken from uiLoopStarted until
// uiLoopEnded, and dropped outside it.
void uiLoopStarted();
void uiLoopEnded();
bool uiLoopRunning();

// Done once the running loop has ended; already done when none runs. A
// background thread that waits for the UI thread waits on it as well, so the
// end of the loop releases it instead of leaving it waiting for ever.
base::ContextPtr uiLoopContext();

}  // namespace tessaline
