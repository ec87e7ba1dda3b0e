// Endpoint pinning: before any route changes, every candidate's endpoint is
// resolved to concrete IPv4 addresses, so no bring-up needs a name lookup
// once the machine is closed. Each logical candidate becomes up to four
// pinned copies, at most 32 in all, within 8 s per run.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vpn/client/cmd/tessaline/common/worker_config.h"

namespace tessaline {

// Every address of a host name, as texts, in the resolver's order.
using endpointHostLookup = std::function<base::Result<std::vector<std::string>>(
    const base::ContextPtr& ctx, const std::string& host)>;

struct pinnedEndpointCandidates {
  std::vector<workerConfig> candidates;
  // How many of the first candidates stem from the initial logical ones.
  int initialCount = 0;
  // The candidates skipped or cut, as logged.
  std::vector<std::string> problems;
};

struct endpointPinningLimits {
  std::chrono::nanoseconds run = std::chrono::seconds(8);
  std::chrono::nanoseconds markerPoll = std::chrono::milliseconds(50);
};

// A blank run marker path is never looked at.
base::Result<pinnedEndpointCandidates> pinWorkerEndpointCandidatesForWorker(
    const std::vector<workerConfig>& candidates, int initialCount, std::string_view runMarkerPath,
    const endpointHostLookup& lookup);
base::Result<pinnedEndpointCandidates> pinWorkerEndpointCandidatesForWorkerWith(
    const std::vector<workerConfig>& candidates, int initialCount, std::string_view runMarkerPath,
    const endpointHostLookup& lookup, const endpointPinningLimits& limits);

// A null ctx never ends.
base::Result<pinnedEndpointCandidates> pinWorkerEndpointCandidatesContext(
    const base::ContextPtr& ctx, const std::vector<workerConfig>& candidates, int initialCount,
    const endpointHostLookup& lookup);

// One logical candidate's pinned copies (1 to 4), uncached.
base::Result<std::vector<workerConfig>> pinWorkerEndpointIPv4CandidatesContext(
    const base::ContextPtr& ctx, const endpointHostLookup& lookup, const workerConfig& candidate);

// The endpoint is a usable IPv4 address with a port from 1 to 65535.
bool workerEndpointIsPinnedIPv4(const workerConfig& cfg);

}  // namespace tessaline
