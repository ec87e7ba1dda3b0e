// The account service's support calls: the conditional ticket list, one
// ticket's thread, a reply, the answer to the resolution question, and a new
// ticket. Blocking and stateless; callers run them off the UI thread. Each
// has a form on a given transport (for tests) and one on the shared
// control-plane client.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/account/account_http.h"
#include "vpn/client/cmd/tessaline/support/support_tickets.h"

namespace tessaline {

// A 304 carries no tickets; etag is the answer's, or the one sent when the
// answer names none.
struct supportTicketList {
  std::vector<supportTicketSummary> tickets;
  std::string etag;
  bool notModified = false;
};

base::Result<supportTicketList> fetchSupportTicketsConditionalWith(const httpTransport& transport,
                                                                   const std::string& gateway,
                                                                   const std::string& fingerprint,
                                                                   const std::string& token,
                                                                   const std::string& etag);
base::Result<supportTicketList> fetchSupportTicketsConditional(const std::string& gateway,
                                                               const std::string& fingerprint,
                                                               const std::string& token,
                                                               const std::string& etag);

base::Result<supportTicketThread> fetchSupportThreadWith(const httpTransport& transport,
                                                         const std::string& gateway,
                                                         const std::string& fingerprint,
                                                         const std::string& token,
                                                         const std::string& ticketID);
base::Result<supportTicketThread> fetchSupportThread(const std::string& gateway,
                                                     const std::string& fingerprint,
                                                     const std::string& token,
                                                     const std::string& ticketID);

base::Result<supportTicketThread> replySupportTicketWith(
    const httpTransport& transport, const std::string& gateway, const std::string& fingerprint,
    const std::string& token, const std::string& ticketID, const std::string& text);
base::Result<supportTicketThread> replySupportTicket(const std::string& gateway,
                                                     const std::string& fingerprint,
                                                     const std::string& token,
                                                     const std::string& ticketID,
                                                     const std::string& text);

base::Result<supportTicketThread> confirmSupportResolutionWith(
    const httpTransport& transport, const std::string& gateway, const std::string& fingerprint,
    const std::string& token, const std::string& ticketID, bool resolved);
base::Result<supportTicketThread> confirmSupportResolution(const std::string& gateway,
                                                           const std::string& fingerprint,
                                                           const std::string& token,
                                                           const std::string& ticketID,
                                                           bool resolved);

// The receipt's id and number as received; a blank number is the id.
base::Result<supportTicketReceipt> sendSupportTicketWith(
    const httpTransport& transport, const std::string& gateway, const std::string& fingerprint,
    const std::string& token, const std::string& providerIP,
    const std::optional<supportScreenshot>& screenshot, const std::string& description,
    const std::string& log);
base::Result<supportTicketReceipt> sendSupportTicket(
    const std::string& gateway, const std::string& fingerprint, const std::string& token,
    const std::string& providerIP, const std::optional<supportScreenshot>& screenshot,
    const std::string& description, const std::string& log);

// The create call's body: five members, three more with a screenshot.
nlohmann::ordered_json supportTicketCreateBody(const std::string& providerIP,
                                               const std::optional<supportScreenshot>& screenshot,
                                               const std::string& description,
                                               const std::string& log);

}  // namespace tessaline
