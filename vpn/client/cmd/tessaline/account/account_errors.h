// Distinguished errors of the account service client, compared by identity
// (base::is) through any wrapping.
#pragma once

#include "base/error.h"

namespace tessaline {

// The service revoked this device's account session.
const base::Error& errAccountSessionRevoked();
// The session expired or is invalid, or the service answered 401.
const base::Error& errAccountSessionExpired();
// The device key is bound to another account; the sign-in rotates it once.
const base::Error& errDeviceKeyConflict();
// Matched by every device re-activation demand of a refused sign-in.
const base::Error& errDeviceReactivationRequired();

// The session is over on the service's word: revoked or expired.
bool isAccountSessionEnd(const base::Error& err);

}  // namespace tessaline
