// The worker loop's speed-test slots bound to the generation's two files.
#pragma once

#include "vpn/client/cmd/tessaline/speedtest/speed_test_paths.h"
#include "vpn/client/cmd/tessaline/speedtest/speed_test_worker_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_loop_ops_windows.h"

namespace tessaline {

// Only the supervision loop calls these, so only it touches the files and
// the run; a measure left empty measures against the node for real.
workerSpeedTestOps workerSpeedTestSlots(const workerSpeedTestFiles& files,
                                        workerSpeedTestMeasure measure = nullptr);

}  // namespace tessaline
