// Steps the tunnel scenarios of tsl-leak-scenario share.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "client/wintun/wintun.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_handle_windows.h"

namespace tessaline::scenario {

int failedStep(const char* what, const base::Error& err);

// Host state a scenario waits for while the monitor works on its own threads.
bool awaitHost(const std::function<bool()>& reached,
               std::chrono::seconds limit = std::chrono::seconds(30));

// The monitor logs each of its runs, and how many runs it makes follows how
// the host coalesced its notifications. With the log off, the nth call of a
// name is the same call in every run of a scenario.
void diagnosticLogOff();

// A Wintun adapter with its session attached, once it has its carrier.
struct tunnelAdapter {
  wintun::AdapterPtr adapter;
  wintun::Session session;
  uint64_t luid = 0;

  base::Error start(const std::string& name, const std::string& tunnelType);
  // The session ended and the adapter removed.
  base::Error close();
};

// The handle's monitor stopped within a bound, the adapter's configuration
// released, then the restores in the order of
// restoreOrdinaryPhysicalAfterPolicyRelease and the record removed.
base::Error tearDownThroughHandle(tunnelHandle& h);

}  // namespace tessaline::scenario
