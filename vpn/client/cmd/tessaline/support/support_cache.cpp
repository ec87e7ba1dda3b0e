/*
 * Reduces a ticket list to what the user should see and derives the unread sum, marker and balloon
 * text. The sum and marker don't filter again, so they expect the reduced list.
 */
#include "vpn/client/cmd/tessaline/support/support_cache.h"

#include "base/format.h"
#include "base/strings.h"

namespace tessaline {

std::vector<supportTicketSummary> visibleSupportTickets(
    const std::vector<supportTicketSummary>& tickets) {
  std::vector<supportTicketSummary> out;
  for (const supportTicketSummary& t : tickets) {
    if (t.ResolutionPending || !base::equalFoldASCII(base::trimSpace(t.Status), "resolved")) {
      out.push_back(t);
    }
  }
  return out;
}

int64_t supportUnreadSum(const std::vector<supportTicketSummary>& visible) {
  int64_t sum = 0;
  for (const supportTicketSummary& t : visible) sum += t.UnreadCount;
  return sum;
}

std::string supportUnreadMarker(const std::vector<supportTicketSummary>& visible) {
  std::string marker;
  for (const supportTicketSummary& t : visible) {
    if (!t.Unread) continue;
    // The comparison is textual, so newer sorts higher only while UpdatedAt strings order like
    // their times; the id separates tickets with equal times.
    std::string candidate = t.UpdatedAt + t.ID;
    if (candidate > marker) marker = std::move(candidate);
  }
  return marker;
}

std::string supportBalloonText(int64_t unread) {
  if (unread == 1) return "В техподдержке есть новый ответ.";
  return base::sprintf("В техподдержке %d новых сообщений и изменений.", unread);
}

}  // namespace tessaline
