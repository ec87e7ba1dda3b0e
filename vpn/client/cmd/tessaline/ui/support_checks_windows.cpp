/*
 * Fetches the support tickets, periodically and on request, and passes each outcome to the waiting
 * callers, the unread count and the tray. Requests are shared: refreshSupportTicketsAsync queues
 * its waiter and starts a fetch when none is running for the current token. The background thread
 * makes the request, and applyFetch handles the result on the window's loop; the shared fields of
 * clientUI have no lock, so the functions here belong on that loop. supportFetchGeneration ties an
 * answer to its request, so one meant for an earlier account is dropped.
 */
#include "vpn/client/cmd/tessaline/ui/support_checks_windows.h"

#include <utility>

#include "vpn/client/cmd/tessaline/account/account_errors.h"
#include "vpn/client/cmd/tessaline/support/support_cache.h"
#include "vpn/client/cmd/tessaline/ui/account_reset_windows.h"
#include "vpn/client/cmd/tessaline/ui/background_windows.h"
#include "vpn/client/cmd/tessaline/ui/beta_nav_windows.h"
#include "vpn/client/cmd/tessaline/ui/headercontrols_windows.h"
#include "vpn/client/cmd/tessaline/ui/signin_windows.h"
#include "vpn/client/cmd/tessaline/ui/support_beta_list_windows.h"
#include "vpn/client/cmd/tessaline/ui/tray_windows.h"
#include "vpn/client/cmd/tessaline/ui/ui_sync_windows.h"

namespace tessaline {
namespace {

constexpr auto kCheckInterval = std::chrono::seconds(60);

supportCheckHooks& hooks() {
  static supportCheckHooks h;
  return h;
}

using listFetch =
    std::function<base::Result<supportTicketList>(const accountConnection&, const std::string&)>;

listFetch listFetcher() {
  if (hooks().fetch) return hooks().fetch;
  return [](const accountConnection& c, const std::string& etag) {
    return fetchSupportTicketsConditional(c.gateway, c.fingerprint, c.token, etag);
  };
}

std::function<bool(const base::ContextPtr&)> tickWaiter() {
  if (hooks().waitTick) return hooks().waitTick;
  // True means that the interval has passed and a check is due; false ends the loop in
  // startSupportChecks.
  return [](const base::ContextPtr& stop) { return !stop->waitFor(kCheckInterval); };
}

// Each waiter gets a list of its own, so one that changes it touches neither
// the cache nor the others.
void callWaiters(std::vector<supportFetchWaiter> waiters,
                 const std::vector<supportTicketSummary>& tickets, const base::Error& err) {
  for (supportFetchWaiter& w : waiters) {
    std::vector<supportTicketSummary> copy = tickets;
    w(copy, err);
  }
}

// Empties the queue before anyone is called, so a waiter that asks again joins a new queue and not
// the list being walked.
std::vector<supportFetchWaiter> takeWaiters(clientUI& ui) {
  std::vector<supportFetchWaiter> taken = std::move(ui.supportFetchWaiters);
  ui.supportFetchWaiters.clear();
  return taken;
}

void applyFetch(clientUI& ui, uint64_t generation, bool notify,
                base::Result<supportTicketList> outcome) {
  // The busy flag is left alone because it now belongs to a newer request. If the token changes at
  // generation 4, the refresh raises it to 5 and startFetch to 6, and the late answer of 4 ends
  // here.
  if (generation != ui.supportFetchGeneration) return;
  ui.supportCheckBusy = false;

  base::Error err = outcome.error();
  if (base::is(err, errAccountSessionRevoked()) || base::is(err, errAccountSessionExpired())) {
    // Taken before the session ends and called after it, so these waiters see the state the
    // termination left.
    std::vector<supportFetchWaiter> abandoned = takeWaiters(ui);
    handleAccountSessionTermination(ui, err);
    callWaiters(std::move(abandoned), {}, errSupportFetchAbandoned());
    return;
  }

  std::vector<supportTicketSummary> tickets;
  if (!err) {
    supportTicketList& list = *outcome;
    if (!list.notModified) {
      tickets = std::move(list.tickets);
      ui.supportTickets = tickets;
      ui.supportTicketsReady = true;
    } else if (ui.supportTicketsReady) {
      tickets = ui.supportTickets;
    } else {
      // Can happen when the cache was invalidated while a conditional request was running: the
      // answer carries no list and there is none to reuse.
      err = base::newError("сервер вернул 304 до первоначальной загрузки заявок");
    }
    if (!list.etag.empty()) ui.supportTicketsETag = list.etag;
    if (!err) updateSupportUnread(ui, tickets, notify);
  }
  // A waiter gets either tickets or an error, not a mixture.
  if (err) tickets.clear();
  callWaiters(takeWaiters(ui), tickets, err);
}

void startFetch(clientUI& ui, const accountConnection& connection, bool notify) {
  ui.supportCheckBusy = true;
  uint64_t generation = ++ui.supportFetchGeneration;
  // The tag is sent only along with a cached list, since a "not modified" answer brings no tickets
  // of its own.
  std::string etag = ui.supportTicketsReady ? ui.supportTicketsETag : std::string();
  clientUI* owner = &ui;
  // The thread touches no field: it only hands the outcome back, to the loop
  // of the window that asked; a later window's loop never sees it.
  base::ContextPtr loop = uiLoopContext();
  runInBackground([owner, loop, connection, etag, generation, notify, fetch = listFetcher()] {
    base::Result<supportTicketList> outcome = fetch(connection, etag);
    uiSynchronizeWithin(loop, [owner, generation, notify, outcome = std::move(outcome)]() mutable {
      applyFetch(*owner, generation, notify, std::move(outcome));
    });
  });
}

}  // namespace

base::Result<accountConnection> supportAccountConnection(const clientUI& ui) {
  return hooks().connection ? hooks().connection(ui) : clientAccountConnection(ui);
}

const base::Error& errSupportFetchAbandoned() {
  static const base::Error err =
      base::newError("запрос заявок отменён: аккаунт сменился или сессия завершена");
  return err;
}

// A running check loop keeps the wait function it started with, while a fetch picks up its hook
// each time one starts.
void setSupportCheckHooks(supportCheckHooks h) {
  hooks() = std::move(h);
}

void startSupportChecks(clientUI& ui) {
  // A second start while the checks are running does nothing, so there is one loop per window.
  if (ui.supportStop) return;
  ui.supportStop = newStopSignal();
  base::ContextPtr stop = ui.supportStop.done;
  clientUI* owner = &ui;
  base::ContextPtr loop = uiLoopContext();
  runInBackground([stop, owner, loop, wait = tickWaiter()] {
    // Waits before the first check, so starting the loop does not itself fetch anything.
    while (wait(stop)) {
      uiSynchronizeWithin(loop, [stop, owner] {
        // Tested again on the UI thread, because the stop may come after the tick but before this
        // call runs.
        if (!stop->done()) checkSupportUpdatesAsync(*owner);
      });
    }
  });
}

void stopSupportChecks(clientUI& ui) {
  closeAndClear(ui.supportStop);
}

void checkSupportUpdatesAsync(clientUI& ui) {
  refreshSupportTicketsAsync(ui, true, nullptr);
}

void refreshSupportTicketsAsync(clientUI& ui, bool notify, supportFetchWaiter waiter) {
  base::Result<accountConnection> connection = supportAccountConnection(ui);
  if (!connection.ok()) {
    // Without a connection the waiter is answered at once, before this function returns.
    if (waiter) waiter({}, connection.error());
    return;
  }
  std::vector<supportFetchWaiter> abandoned;
  // A different token means a different sign-in. The old waiters and cache have to go before the
  // new waiter is queued, or it would be abandoned with them.
  if (connection->token != ui.supportFetchToken) {
    ++ui.supportFetchGeneration;
    ui.supportCheckBusy = false;
    abandoned = takeWaiters(ui);
    invalidateSupportTickets(ui);
    ui.supportFetchToken = connection->token;
  }
  if (waiter) ui.supportFetchWaiters.push_back(std::move(waiter));
  // When a request is already running, its own notify value applies and the one passed here has no
  // effect.
  if (!ui.supportCheckBusy) startFetch(ui, *connection, notify);
  // Told last, so that a waiter that asks again joins the new request.
  callWaiters(std::move(abandoned), {}, errSupportFetchAbandoned());
}

void invalidateSupportTickets(clientUI& ui) {
  ui.supportTickets.clear();
  ui.supportTicketsReady = false;
  ui.supportTicketsETag.clear();
}

void updateSupportUnread(clientUI& ui, const std::vector<supportTicketSummary>& tickets,
                         bool notify) {
  std::vector<supportTicketSummary> visible = visibleSupportTickets(tickets);
  int64_t unread = supportUnreadSum(visible);
  std::string marker = supportUnreadMarker(visible);
  if (unread != ui.supportUnread) {
    ui.supportUnread = unread;
    if (ui.supportBtn) ui.supportBtn->update();
  }
  if (ui.betaSupportNav) ui.betaSupportNav->update();
  refreshBetaSupportTickets(ui, tickets);
  // The marker is recorded when a balloon is shown, so the same unread state is announced once.
  // Without a tray it is not recorded, and the balloon can still appear at a later check.
  if (unread > 0 && notify && !marker.empty() && marker != ui.lastSupportNotified && ui.tray) {
    ui.lastSupportNotified = marker;
    showTrayBalloon(ui, "Техническая поддержка Korvestane", supportBalloonText(unread));
  } else if (!marker.empty() && !notify) {
    // What the user is looking at counts as seen.
    ui.lastSupportNotified = marker;
  }
}

}  // namespace tessaline
