// The account service's support desk: each account's tickets behind the
// client's support paths (list with an entity tag, create, thread, reply,
// resolution), and the staff's side for tests (answer, mark unread, change
// the status, ask whether the problem is solved).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testbed/account-service/account_service.h"
#include "vpn/client/cmd/tessaline/support/support_tickets.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace testbed {

// A ticket as the desk created it from the client's create call.
struct createdSupportTicket {
  std::string account;
  std::string id;
  nlohmann::json body;     // as sent
  std::string screenshot;  // decoded bytes, empty without one
};

class supportDesk {
 public:
  using handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  // The service's wrapper of every endpoint (recording, scripts, delays).
  using wrapper = std::function<handler(handler)>;
  // A refusal for the authorization header, or none with the account named.
  using authoriser = std::function<std::optional<scriptedAnswer>(const std::string& authorization,
                                                                 std::string& account)>;

  void route(httplib::Server& server, const wrapper& wrap, authoriser authorise);

  // Staff side. Each change moves the ticket's updated_at on and gives the
  // account's list a new entity tag. Unknown ids are ignored.
  // A ticket of the account with the given members (id and number made when empty).
  std::string addTicket(const std::string& account, tessaline::supportTicketSummary ticket);
  // A staff message: unread, one more unread count.
  void staffReply(const std::string& ticketID, const std::string& text,
                  const std::string& authorName = "");
  void markUnread(const std::string& ticketID, int64_t unreadCount);
  void setStatus(const std::string& ticketID, const std::string& status, const std::string& label);
  void setResolutionPending(const std::string& ticketID, bool pending);

  std::optional<tessaline::supportTicketThread> ticket(const std::string& ticketID) const;
  std::vector<createdSupportTicket> created() const;
  // The resolutions the client answered, as "id=yes" or "id=no", in order.
  std::vector<std::string> resolutions() const;

 private:
  struct entry {
    std::string account;
    tessaline::supportTicketThread thread;
  };

  std::string tickLocked();
  void touchLocked(entry& e);
  std::string etagLocked(const std::string& account) const;
  entry* findLocked(const std::string& id);
  nlohmann::ordered_json listLocked(const std::string& account) const;

  mutable std::mutex mu_;
  std::map<std::string, entry> tickets_;
  std::map<std::string, uint64_t> revisions_;  // account -> list revision
  std::vector<createdSupportTicket> created_;
  std::vector<std::string> resolutions_;
  uint64_t clock_ = 0;
  uint64_t nextID_ = 1;
  uint64_t nextNumber_ = 1001;
};

// The support suites' service: no keep-alive, and the accounts "alice" and
// "bob", both with kSupportTestPassword.
inline constexpr char kSupportTestPassword[] = "correct horse battery";
base::Result<std::unique_ptr<accountService>> startSupportTestService();

}  // namespace testbed
