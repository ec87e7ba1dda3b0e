// The support ticket cache of the signed-in account, its minute checks and
// the unread badge. Everything here runs on the UI thread; the list request
// and the minute ticker run on threads of their own and hand back through
// uiSynchronize.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "vpn/client/cmd/tessaline/account/account_api.h"
#include "vpn/client/cmd/tessaline/support/support_calls.h"
#include "vpn/client/cmd/tessaline/support/support_tickets.h"
#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"

namespace tessaline {

using supportFetchWaiter =
    std::function<void(const std::vector<supportTicketSummary>&, const base::Error&)>;

void startSupportChecks(clientUI& ui);
void stopSupportChecks(clientUI& ui);
void checkSupportUpdatesAsync(clientUI& ui);
// Requests the list; the waiter, when given, is called exactly once on the UI
// thread: with the tickets, or with the error (errSupportFetchAbandoned when
// the request was given up).
void refreshSupportTicketsAsync(clientUI& ui, bool notify, supportFetchWaiter waiter);
void invalidateSupportTickets(clientUI& ui);
void updateSupportUnread(clientUI& ui, const std::vector<supportTicketSummary>& tickets,
                         bool notify);

// The connection every support call of the signed-in user goes through.
base::Result<accountConnection> supportAccountConnection(const clientUI& ui);

// What a waiter gets when its request was given up: the account changed or
// the session ended while it waited. Its requester clears what it set and
// shows nothing.
const base::Error& errSupportFetchAbandoned();

// The replaceable parts of the checks: where the connection and the list come
// from, and the minute ticker. Empty slots use the real ones.
struct supportCheckHooks {
  std::function<base::Result<accountConnection>(const clientUI&)> connection;
  std::function<base::Result<supportTicketList>(const accountConnection&, const std::string& etag)>
      fetch;
  // Blocks until the next tick (true) or until stop is done (false).
  std::function<bool(const base::ContextPtr& stop)> waitTick;
};
void setSupportCheckHooks(supportCheckHooks hooks);

}  // namespace tessaline
