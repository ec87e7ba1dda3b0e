// What the ticket cache derives from a list without any window: the tickets
// a user sees, the badge number, the marker that tells one unread state from
// the next, and the tray's announcement of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vpn/client/cmd/tessaline/support/support_tickets.h"

namespace tessaline {

// In their order: every ticket not resolved, and every one whose resolution
// the staff asks the user to confirm.
std::vector<supportTicketSummary> visibleSupportTickets(
    const std::vector<supportTicketSummary>& tickets);

// The badge: unread counts of the visible tickets, whatever their unread flag.
int64_t supportUnreadSum(const std::vector<supportTicketSummary>& visible);

// The greatest updated-at-then-id of the visible unread tickets; empty when
// none is unread. A newer staff answer raises it, so it is announced anew.
std::string supportUnreadMarker(const std::vector<supportTicketSummary>& visible);

// The balloon's text for an unread sum above zero.
std::string supportBalloonText(int64_t unread);

}  // namespace tessaline
