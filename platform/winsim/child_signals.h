// A new process starts with the default signal state, whatever its parent
// blocked or ignored (the interactive client blocks its close signals).
#pragma once

namespace winsim {

// Async-signal-safe; called in the child between fork and exec.
void resetChildSignals();

}  // namespace winsim
