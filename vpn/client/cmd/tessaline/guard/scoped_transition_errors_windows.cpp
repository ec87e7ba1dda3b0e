/*
 * Creates the guard's distinguished errors once, so that callers can return them as they are or
 * wrap them with %w for detail. The integrity checks sort failures by kind with base::is, so
 * wrapping must keep these values in the chain.
 */
#include "vpn/client/cmd/tessaline/guard/scoped_transition_errors_windows.h"

namespace tessaline {

const base::Error errScopedTransitionGuardInactive =
    base::newError("scoped transition guard is not active");
const base::Error errScopedTransitionPhysicalNetworkChanged =
    base::newError("scoped transition physical network changed");
const base::Error errScopedTransitionPhysicalNetworkUnavailable =
    base::newError("scoped transition physical network is unavailable");
const base::Error errScopedTransitionPolicyIntegrity =
    base::newError("scoped transition policy TUN integrity failed");
const base::Error errKillSwitchHeldClosed =
    base::newError("Kill Switch держит сеть закрытой до отключения VPN");

}  // namespace tessaline
