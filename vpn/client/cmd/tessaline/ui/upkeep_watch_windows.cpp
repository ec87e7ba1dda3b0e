// The long-poll session watch: one at a time per upkeep and token, its
// outcome judged by its lease, and the next one after a short pause or the
// back-off.
#include <string>
#include <utility>

#include "base/context.h"
#include "base/format.h"
#include "vpn/client/cmd/tessaline/account/account_api.h"
#include "vpn/client/cmd/tessaline/account/account_errors.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/ui/account_reset_windows.h"
#include "vpn/client/cmd/tessaline/ui/background_windows.h"
#include "vpn/client/cmd/tessaline/ui/signin_windows.h"
#include "vpn/client/cmd/tessaline/ui/ui_sync_windows.h"
#include "vpn/client/cmd/tessaline/ui/upkeep_windows.h"

namespace tessaline {
namespace {

using std::chrono::nanoseconds;

// Compares the identity of the underlying context: copies of one signal match, while the signal of
// a later sign-in does not. Two empty signals also match, so callers test for an empty stop
// separately.
bool sameStop(const stopSignal& a, const stopSignal& b) {
  return a.done == b.done;
}

// A service or a proxy that answers the long poll at once would otherwise be
// asked four times a second for as long as the client runs.
base::Error quietEndTooSoon(nanoseconds elapsed) {
  return base::errorf("session watch ended without an event after %s",
                      base::durationString(elapsed));
}

// Closing stop drops the pending start. The account connection is read again when the timer fires,
// so a token changed during the pause is picked up.
void scheduleNextWatch(clientUI& ui, const stopSignal& stop, nanoseconds delay) {
  upkeepClockInForce().after(delay, stop, [&ui, stop] { watchAccountSessionAsync(ui, stop); });
}

void applyWatchOutcome(clientUI& ui, const accountWatchLease& lease, const base::Error& err,
                       nanoseconds elapsed) {
  // The lease is given up before any other check; otherwise beginAccountWatch would refuse the
  // next watch for the same stop and token. An outcome whose lease was displaced ends here and
  // leaves the newer watch alone.
  if (!completeAccountWatch(ui.accountWatch, lease)) return;
  if (!sameStop(lease.stop, ui.refreshStop)) return;
  if (!clientAccountConnection(ui).ok()) return;

  // No further watch is scheduled after a real end. The end of a token that is being replaced
  // falls through and is retried as an ordinary failure.
  if (isAccountSessionEnd(err) && sessionEndConcernsCurrentAccount(ui, lease.token)) {
    ui.accountCheckFailures.store(0);
    handleAccountSessionTermination(ui, err);
    return;
  }
  base::Error failure = err;
  // A quiet end after 2 s becomes a failure and backs off; one after 40 s counts as normal and
  // restarts after 250 ms.
  if (!err && elapsed < kWatchShortestQuietEnd) failure = quietEndTooSoon(elapsed);
  if (!failure || base::is(failure, base::errCanceled())) {
    ui.accountCheckFailures.store(0);
    scheduleNextWatch(ui, lease.stop, kWatchRestartDelay);
    return;
  }
  // fetch_add returns the old count, so the first failure passes 1 and waits about 30 s, the
  // second about 60 s. Four or more give 240 s before jitter.
  int32_t failures = ui.accountCheckFailures.fetch_add(1) + 1;
  diagnosticLogf("account event channel unavailable; safe fallback retry: %v", failure);
  scheduleNextWatch(ui, lease.stop,
                    jitteredClientInterval(kWatchBackoffBase, failures, kUpkeepMaximumInterval));
}

void startWatch(clientUI& ui, const accountWatchLease& lease, const accountConnection& conn) {
  // A child of the upkeep's stop: closing that cancels the long poll at once.
  auto [ctx, cancel] = base::withCancel(lease.stop.done);
  runInBackground([&ui, loop = uiLoopContext(), lease, conn, ctx = ctx, cancel = cancel] {
    const upkeepClock& clock = upkeepClockInForce();
    auto started = clock.now();
    base::Error err = watchClientSession(ctx, conn.gateway, conn.fingerprint, conn.token);
    // Measured before the hop to the UI thread, so time spent waiting for that thread cannot make
    // a short watch look long enough.
    nanoseconds elapsed = clock.now() - started;
    uiSynchronizeWithin(loop,
                        [&ui, lease, err, elapsed] { applyWatchOutcome(ui, lease, err, elapsed); });
    cancel();
  });
}

}  // namespace

std::pair<accountWatchLease, bool> beginAccountWatch(accountSessionWatchCoordinator& watch,
                                                     const stopSignal& stop,
                                                     const std::string& token) {
  if (!stop || token.empty()) return {{}, false};
  // A different token or stop takes over the slot instead of being refused. The earlier watch may
  // still be running, but completeAccountWatch then rejects its lease.
  if (watch.hasActive && sameStop(watch.active.stop, stop) && watch.active.token == token) {
    return {{}, false};
  }
  watch.generation++;
  watch.active = accountWatchLease{watch.generation, stop, token};
  watch.hasActive = true;
  return {watch.active, true};
}

bool completeAccountWatch(accountSessionWatchCoordinator& watch, const accountWatchLease& lease) {
  if (!watch.hasActive || watch.active.generation != lease.generation ||
      !sameStop(watch.active.stop, lease.stop) || watch.active.token != lease.token) {
    return false;
  }
  watch.active = {};
  watch.hasActive = false;
  return true;
}

void resetAccountWatch(accountSessionWatchCoordinator& watch) {
  watch.generation++;
  watch.active = {};
  watch.hasActive = false;
}

void watchAccountSessionAsync(clientUI& ui, const stopSignal& stop) {
  // A timer left from an earlier upkeep carries its old stop and does nothing here.
  if (!stop || !sameStop(stop, ui.refreshStop)) return;
  auto conn = clientAccountConnection(ui);
  if (!conn.ok()) return;
  auto [lease, started] = beginAccountWatch(ui.accountWatch, stop, conn->token);
  if (started) startWatch(ui, lease, *conn);
}

void beginAccountTokenReplacement(clientUI& ui, const std::string& token) {
  ui.replacingAccountToken = token;
}

// Clears only its own mark, so a late end for one token cannot remove the mark of another.
void endAccountTokenReplacement(clientUI& ui, const std::string& token) {
  if (ui.replacingAccountToken == token) ui.replacingAccountToken.clear();
}

bool sessionEndConcernsCurrentAccount(const clientUI& ui, const std::string& token) {
  auto conn = clientAccountConnection(ui);
  if (!conn.ok() || conn->token != token) return false;
  return ui.replacingAccountToken != token;
}

}  // namespace tessaline
