// The account service's side of a signed-in session, scripted over time by a
// test: the service ends a session, refuses or holds back the refresh and
// the watch, answers the watch at once, changes what an account may use.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testbed/account-service/account_service.h"
#include "vpn/client/cmd/tessaline/common/server_config.h"

namespace testbed {

inline constexpr const char* kSessionPath = "/api/v1/client/session";
inline constexpr const char* kWatchPath = "/api/v1/client/session/watch";

class accountSessionDriver {
 public:
  explicit accountSessionDriver(accountService& service) : service_(service) {}

  // Every session issued to the account so far; pending watches learn it at once.
  void revokeAccount(const std::string& account);
  void expireAccount(const std::string& account);

  // The next `times` refreshes (or watches) get this status instead.
  void refuseRefresh(int times, int status = 503);
  void refuseWatch(int times, int status = 503);
  void delayRefresh(std::chrono::milliseconds delay);
  void delayWatch(std::chrono::milliseconds delay);
  // A watch is answered 204 as soon as it arrives, like a proxy that cuts
  // long polls; off restores the hold given.
  void answerWatchAtOnce(bool on, std::chrono::milliseconds hold = std::chrono::seconds(60));
  // Ends the pending watches with 204, as when nothing happened.
  void releaseWatches();

  // The account's servers and their automatic order; a new configuration
  // revision makes the next refresh carry them.
  void setServers(const std::string& account, const std::vector<tessaline::serverConfig>& servers,
                  const std::vector<std::string>& automaticOrder = {});
  // The subscription is over: no servers, access refused with the status.
  void endSubscription(const std::string& account,
                       const std::string& accessStatus = "subscription_expired");
  void setCatalogue(const nlohmann::json& presets, const std::string& revision);

  size_t refreshes() const;
  size_t watchesStarted() const;
  size_t pendingWatches() const { return service_.pendingWatches(); }
  bool waitForRefreshes(size_t n, std::chrono::milliseconds limit);
  bool waitForWatchesStarted(size_t n, std::chrono::milliseconds limit);
  bool waitForPendingWatches(size_t n, std::chrono::milliseconds limit);

 private:
  size_t count(const std::string& method, const std::string& path) const;
  void newRevision();

  accountService& service_;
  int revision_ = 1;
};

}  // namespace testbed
