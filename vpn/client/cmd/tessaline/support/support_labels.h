// The texts the ticket views show for a ticket and a thread: list lines, the
// conversation, times in the local zone, author names and status texts.
#pragma once

#include <string>

#include "vpn/client/cmd/tessaline/support/support_tickets.h"

namespace tessaline {

// "02.01.2006 15:04" in the local zone; the text as received when it is no
// RFC 3339 time.
std::string supportDisplayTime(const std::string& timestamp);
// The trimmed display name, else "Техническая поддержка" for the staff and
// "Вы" for the user.
std::string supportAuthorName(const std::string& name, const std::string& authorType);
// The trimmed label, else the status code as received.
std::string supportStatusText(const supportTicketSummary& ticket);

std::string supportTicketListLabel(const supportTicketSummary& ticket);
std::string betaSupportTicketListLabel(const supportTicketSummary& ticket);
std::string supportThreadText(const supportTicketThread& thread);

}  // namespace tessaline
