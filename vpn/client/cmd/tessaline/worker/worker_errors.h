// The client's errors of the tunnel controller that its callers compare by
// identity.
#pragma once

#include "base/error.h"

namespace tessaline {

extern const base::Error errConnectionCancelledByUser;
extern const base::Error errWorkerTeardownUnconfirmed;
extern const base::Error errPreviousWorkerTeardownTimeout;
extern const base::Error errLegacyWorkerMigrationPending;

// The calling thread's last Windows error.
base::Error lastWinError();

}  // namespace tessaline
