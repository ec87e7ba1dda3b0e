// The beta window's ticket list: the visible tickets, one line each, and the
// hint above them.
#pragma once

#include <vector>

#include "vpn/client/cmd/tessaline/support/support_tickets.h"
#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"

namespace tessaline {

// Nothing without the beta list.
void refreshBetaSupportTickets(clientUI& ui, const std::vector<supportTicketSummary>& tickets);

}  // namespace tessaline
