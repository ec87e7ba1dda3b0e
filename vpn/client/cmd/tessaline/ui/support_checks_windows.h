// The support ticket cache of the signed-in account, its minute checks and
// the unread badge.
#pragma once

#include <functional>
#include <vector>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/support/support_tickets.h"
#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"

namespace tessaline {

void startSupportChecks(clientUI& ui);
void stopSupportChecks(clientUI& ui);
void checkSupportUpdatesAsync(clientUI& ui);
void invalidateSupportTickets(clientUI& ui);
void updateSupportUnread(clientUI& ui, const std::vector<supportTicketSummary>& tickets,
                         bool notify);

}  // namespace tessaline
