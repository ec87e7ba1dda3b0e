// The guard's close: every policy it ever owned released with proof, the
// relay closed, and only once Windows shows every policy adapter gone the
// watchers stopped, IPv6 and DNS restored, the reservation closed and the
// leak-state file removed. An unproven release keeps the machine closed,
// with a monitor re-asserting the barriers, until a later Close succeeds.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_guard_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_records.h"

namespace tessaline {

// What a guard's own barriers must give back at its close.
struct scopedLeakCloseOwnership {
  std::vector<defaultRouteV6> ipv6;
  std::vector<interfaceDNS> dns;
};

// The calls the guard's close, closing monitor and start make beyond the
// guard's record; a start stores them in the guard. An empty slot fails
// with "scoped transition guard operations are incomplete".
struct scopedTransitionGuardServices {
  std::function<base::Error(const scopedTransitionGuardPtr&)> unregisterWatchers;
  std::function<scopedLeakCloseOwnership(const scopedTransitionGuardPtr&)> ownershipForClose;
  // The guard's re-securing against its own adapters.
  std::function<base::Error(const scopedTransitionGuardPtr&)> securePhysicalDNS;
  std::function<base::Error(const std::vector<defaultRouteV6>&)> restoreIPv6;
  std::function<base::Error(const std::vector<interfaceDNS>&)> restoreDNS;
  std::function<base::Error(std::string_view runFolder)> clearLeakState;
  std::function<void(std::string_view reason)> flushResolver;
  // One close awaited for a bounded time.
  std::function<base::Error(const std::string& name, const std::function<base::Error()>& close)>
      closeComponent;
  std::chrono::nanoseconds releaseLimit = std::chrono::seconds(1);
  std::chrono::nanoseconds cleanupPassLimit = std::chrono::milliseconds(250);
  std::chrono::nanoseconds closingMonitorInterval = std::chrono::seconds(2);
};
// The leak layer's own calls; the watcher, ownership, re-securing and
// component-close slots are left to the caller.
scopedTransitionGuardServices baseScopedTransitionGuardServices();

// Absent or already closed: none.
base::Error closeScopedTransitionGuard(const scopedTransitionGuardPtr& guard);

bool isActive(const scopedTransitionGuardPtr& guard);
bool isClosingFailClosed(const scopedTransitionGuardPtr& guard);
// Re-asserts the barriers while a close holds the machine closed.
base::Error reassertClosingBarriers(const scopedTransitionGuardPtr& guard);
// True when the guard is closing and took the notification: one re-assert
// runs, and a burst adds at most one more after it.
bool handleClosingNetworkNotification(const scopedTransitionGuardPtr& guard,
                                      std::string_view reason);

}  // namespace tessaline
