// The distinguished errors of the scoped transition guard, shared by its
// relay, pinning, lease and admission.
#pragma once

#include "base/error.h"

namespace tessaline {

// "scoped transition guard is not active"
extern const base::Error errScopedTransitionGuardInactive;
// "scoped transition physical network changed"
extern const base::Error errScopedTransitionPhysicalNetworkChanged;
// "scoped transition physical network is unavailable"
extern const base::Error errScopedTransitionPhysicalNetworkUnavailable;
// "scoped transition policy TUN integrity failed"
extern const base::Error errScopedTransitionPolicyIntegrity;
// "Kill Switch держит сеть закрытой до отключения VPN": the guard ended after
// a lost policy and left the machine closed for the client's recovery.
extern const base::Error errKillSwitchHeldClosed;

}  // namespace tessaline
