// The IPv6 barrier: plain ::/0 routes are deleted and the Teredo gate is
// closed, the postcondition proved by a fresh capture; a restore puts a route
// back only onto the same, still trusted interface on the recorded network,
// and releases one whose interface went or moved to another network.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/common/luid.h"
#include "vpn/client/cmd/tessaline/leak/leak_records.h"

namespace tessaline {

using ipv6BlockOp = std::function<base::Error(const defaultRouteV6& route)>;
using ipv6VerifyOp = std::function<base::Error()>;
using ipv6RestoreOp = std::function<base::Error(const defaultRouteV6& route)>;

base::Error verifyNoIPv6DefaultRoutesExcept(interfaceLUID excludedLUID);
base::Error verifyNoIPv6DefaultRoutes();
base::Error deleteIPv6DefaultRoute(const defaultRouteV6& route);
// Deletes a plain route; closes a Teredo gate without durability.
base::Error blockIPv6Route(const defaultRouteV6& route);
// A complete snapshot is applied whole, with its own undo; any other route
// only goes to block.
base::Error blockIPv6With(const ipv6BlockOp& block, const ipv6VerifyOp& verify,
                          const ipv6RestoreOp& restore, const defaultRouteV6& route);
base::Error applyIPv6DefaultRouteSnapshot(const std::vector<defaultRouteV6>& routes,
                                          const ipv6BlockOp& block, const ipv6VerifyOp& verify,
                                          const ipv6RestoreOp& restore);
// Every flat route, the best last; all failures joined.
base::Error restoreIPv6Checked(const defaultRouteV6& route);
base::Error restoreIPv6RouteChecked(const defaultRouteV6& route);
// The crash recovery's form: a route whose recorded or current network
// cannot be told is released as well, since no later run can prove it
// either and the recovery would otherwise never finish.
base::Error restoreIPv6CheckedForRecovery(const defaultRouteV6& route);

// Whether the interface row of the LUID is gone (Windows errors 2, 1168, 87).
base::Result<bool> scopedLeakInterfaceGone(interfaceLUID luid);
// The error of a route creation is, or wraps, Windows error 5010.
bool routeAlreadyExists(const base::Error& err);

}  // namespace tessaline
