// The guard's watch over its physical lease: the observation the worker makes
// every 2 s and before an admission, the invalidation that revokes the relay
// and signals the worker, and the Windows route and interface callbacks that
// invalidate at once and re-secure in the background.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "platform/win/netioapi.h"
#include "vpn/client/cmd/tessaline/common/luid.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_guard_windows.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_lease_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_mutation_windows.h"

namespace tessaline {

using scopedTransitionRouteCallback = std::function<void(const win::MIB_IPFORWARD_ROW2* row)>;
using scopedTransitionInterfaceCallback = std::function<void(const win::MIB_IPINTERFACE_ROW* row)>;

// The Windows work of the watch; the defaults are the real ones.
struct scopedTransitionWatchOps {
  std::function<base::Result<scopedTransitionLeaseCapture>(const dnsRecordList& records,
                                                           const std::set<interfaceLUID>& excluded)>
      capture;
  std::function<base::Result<bool>(const std::set<interfaceLUID>& excluded,
                                   const dnsRecordList& records)>
      otherDNSExposed;
  std::function<base::Result<ipv6RouteList>()> ipv6Defaults;
  // The background re-secure after an exposure.
  std::function<base::Error(const scopedTransitionGuardPtr& guard)> resecure;
  std::function<base::Result<networkChangeRegistrationPtr>(scopedTransitionRouteCallback)>
      registerRoute;
  std::function<base::Result<networkChangeRegistrationPtr>(scopedTransitionInterfaceCallback)>
      registerInterface;
};
scopedTransitionWatchOps defaultScopedTransitionWatchOps();

// What the watch keeps in the guard: its operations, the count of
// background re-secures, and who takes notifications while a close holds
// the machine closed.
struct scopedTransitionLeaseWatch {
  scopedTransitionWatchOps ops = defaultScopedTransitionWatchOps();
  std::mutex mu;
  std::condition_variable idle;
  int running = 0;
};
// The guard's record, made on first use.
std::shared_ptr<scopedTransitionLeaseWatch> scopedTransitionLeaseWatchOf(
    const scopedTransitionGuardPtr& guard);
// Test seam: replaces the watch's operations.
void setScopedTransitionWatchOps(const scopedTransitionGuardPtr& guard,
                                 scopedTransitionWatchOps ops);

// NotifyRouteChange2 / NotifyIpInterfaceChange for both families, without
// an initial notification.
base::Result<networkChangeRegistrationPtr> registerScopedTransitionRouteWatcher(
    scopedTransitionRouteCallback callback);
base::Result<networkChangeRegistrationPtr> registerScopedTransitionInterfaceWatcher(
    scopedTransitionInterfaceCallback callback);

base::Result<scopedTransitionPhysicalLeaseObservation> observePhysicalLease(
    const scopedTransitionGuardPtr& guard);
void invalidatePhysicalLease(const scopedTransitionGuardPtr& guard, const std::string& reason);
void invalidateAndSecurePhysicalExposure(const scopedTransitionGuardPtr& guard,
                                         const std::string& reason);
void verifyNetworkNotification(const scopedTransitionGuardPtr& guard, const std::string& reason);
guardSignalChannel changeNotifications(const scopedTransitionGuardPtr& guard);

// What the callbacks do with one row; exposed for the tests.
void handleScopedTransitionRouteChange(const scopedTransitionGuardPtr& guard,
                                       const win::MIB_IPFORWARD_ROW2* row);
void handleScopedTransitionInterfaceChange(const scopedTransitionGuardPtr& guard,
                                           const win::MIB_IPINTERFACE_ROW* row);

base::Error registerNetworkWatchers(const scopedTransitionGuardPtr& guard);
base::Error unregisterNetworkWatchers(const scopedTransitionGuardPtr& guard);

// Runs task on a thread of its own that holds the guard, counted until it
// ends.
void startScopedTransitionBackground(const scopedTransitionGuardPtr& guard,
                                     std::function<void()> task);
// Blocks until no background task of the guard runs; false when one
// still ran at the limit.
bool waitScopedTransitionBackgroundIdle(const scopedTransitionGuardPtr& guard,
                                        std::chrono::milliseconds limit);

}  // namespace tessaline
