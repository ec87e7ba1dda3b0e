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

}  // namespace tessaline
