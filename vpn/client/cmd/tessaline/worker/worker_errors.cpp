/*
 * Builds the four error values once, so a caller can still recognise one after it has been wrapped
 * with %w. The Windows error helper belongs directly after the failing call, before another call
 * overwrites the thread's code.
 */
#include "vpn/client/cmd/tessaline/worker/worker_errors.h"

#include "platform/win/windows_base.h"

namespace tessaline {

const base::Error errConnectionCancelledByUser = base::newError("VPN connection cancelled by user");
const base::Error errWorkerTeardownUnconfirmed =
    base::newError("VPN-worker teardown was not confirmed");
const base::Error errPreviousWorkerTeardownTimeout =
    base::newError("previous VPN-worker teardown timed out");
const base::Error errLegacyWorkerMigrationPending =
    base::newError("legacy VPN-worker migration is pending");

base::Error lastWinError() {
  return base::winError(win::GetLastError());
}

}  // namespace tessaline
