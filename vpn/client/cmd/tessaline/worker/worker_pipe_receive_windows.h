// The worker's end of the configuration pipe: it accepts only a pipe served
// by the client named on its command line, in its own Windows session, and
// exactly one frame followed by the end of the stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/common/worker_config.h"

namespace tessaline {

base::Result<workerConfig> receiveWorkerConfigWithPolicy(std::string_view pipeName,
                                                         uint32_t parentPid,
                                                         bool elevationRequired);

// The same on a thread of its own, given up after the limit or as soon as the
// run marker is gone (errWorkerStopRequested); the thread is stopped, even
// in the middle of a read, and joined before it returns.
base::Result<workerConfig> receiveWorkerConfigUntilWithPolicy(std::string_view pipeName,
                                                              uint32_t parentPid,
                                                              std::string_view runMarkerPath,
                                                              std::chrono::milliseconds limit,
                                                              bool elevationRequired);

// ("pipe_not_found" | "pipe_busy" | "access_denied" | "open_failed", retried).
std::pair<std::string, bool> workerConfigPipeOpenError(const base::Error& err);

}  // namespace tessaline
