// What the worker's connection phase keeps between the initial connection,
// the ticks of its loop and its exit teardown.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/common/worker_config.h"
#include "vpn/client/cmd/tessaline/worker/worker_loop_ops_windows.h"

namespace tessaline {

// How the phase speaks: the status publisher, the finishing publisher (stops
// the parent watch and releases the mutex first), and the hold of the mutex
// until the process ends.
struct workerPublishers {
  std::function<void(const std::string&)> publish;
  std::function<void(const std::string&)> finish;
  std::function<void()> keepMutex;
};

struct workerLoopState {
  workerLoopOps ops;
  workerPublishers out;
  std::string runFolder;
  std::string runMarkerPath;
  std::string statsPath;
  std::string speedTestToken;

  std::vector<workerConfig> unpinned;
  size_t initialCount = 1;
  std::vector<workerConfig> pinned;
  size_t pinnedInitialCount = 0;
  transitionGuardPtr guard;
  tunnelHandlePtr active;
  // A candidate a sweep holds while it tests it.
  tunnelHandlePtr held;
  size_t activeIndex = 0;
  std::string exitIP;
  std::chrono::system_clock::time_point handshakeBaseline{};
  int64_t pendingStart = -1;
  int64_t sweepFailures = 0;
  base::Error stopCause;
  workerSpeedTestRunPtr speedTest;
  // The tunnel's receive counter at the last tick of a running speed test;
  // -1 outside one.
  int64_t speedTestSeenRx = -1;
};

}  // namespace tessaline
