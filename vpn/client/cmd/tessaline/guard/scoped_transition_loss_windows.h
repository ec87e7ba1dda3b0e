// The guard's answer to a policy that no longer wins the IPv4 default: with
// it gone the physical defaults would carry everything in the clear, so
// they go at once, each named in the leak-state file before its delete as
// the native kill switch does. The guard never puts them back; only the
// recovery of the record reopens the network, at the client's next action.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/guard/scoped_transition_guard_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_mutation_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_records.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"

namespace tessaline {

// The guard's record: its IPv6 and DNS barriers, the physical IPv4
// defaults removed after a loss (none before one), and the routes it
// deleted that were never the user's.
leakState scopedLeakStateWithIPv4(const ipv6RouteList& ipv6, const dnsRecordList& dns,
                                  const std::vector<defaultRoute>& ipv4,
                                  const ipv6RouteList& removedV6 = {},
                                  const std::vector<defaultRoute>& removedV4 = {});

// Names the user's physical IPv4 defaults in the guard's record while they
// still stand, so that a loss deletes them without a write first and the
// recovery puts back only those. The record says they are the ones to put
// back; a recovery finding them in place leaves them as they are.

// Removes every physical IPv4 default route left, write-ahead, until a
// fresh look finds none. Gives way to a close that has begun, which holds
// the machine closed by itself. Bounded, it waits for the barrier lock
// only briefly and is errScopedTransitionBarriersBusy when it is held: a
// change callback must not stall the notifications a holder may await.
extern const base::Error errScopedTransitionBarriersBusy;
base::Error closePhysicalDefaultsAfterPolicyLoss(const scopedTransitionGuardPtr& guard,
                                                 const std::string& reason, bool bounded);

base::Error recordUserIPv4DefaultsBeforeLoss(const scopedTransitionGuardPtr& guard);

// Whether a loss closed the machine: the close then leaves the barriers and
// their record for the client's recovery.
bool heldClosedAfterPolicyLoss(scopedTransitionGuard& guard);

}  // namespace tessaline
