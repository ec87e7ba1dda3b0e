#include "testbed/account-service/account_session_driver.h"

namespace testbed {

namespace {

scriptedAnswer unavailableReply(int status) {
  scriptedAnswer a;
  a.status = status;
  a.headers.emplace_back("Content-Type", "application/json");
  a.body = R"({"error":"unavailable","message":"сервис временно недоступен"})";
  return a;
}

}  // namespace

void accountSessionDriver::revokeAccount(const std::string& account) {
  for (const std::string& token : service_.tokensOf(account)) service_.revokeSession(token);
}

void accountSessionDriver::expireAccount(const std::string& account) {
  for (const std::string& token : service_.tokensOf(account)) service_.expireSession(token);
}

void accountSessionDriver::refuseRefresh(int times, int status) {
  service_.script("POST", kSessionPath, unavailableReply(status), times);
}

void accountSessionDriver::refuseWatch(int times, int status) {
  service_.script("GET", kWatchPath, unavailableReply(status), times);
}

void accountSessionDriver::delayRefresh(std::chrono::milliseconds delay) {
  service_.setDelay(kSessionPath, delay);
}

void accountSessionDriver::delayWatch(std::chrono::milliseconds delay) {
  service_.setDelay(kWatchPath, delay);
}

void accountSessionDriver::answerWatchAtOnce(bool on, std::chrono::milliseconds hold) {
  service_.setWatchHold(on ? std::chrono::milliseconds(0) : hold);
  if (on) service_.releaseWatches();
}

void accountSessionDriver::releaseWatches() {
  service_.releaseWatches();
}

void accountSessionDriver::newRevision() {
  service_.setConfigRevision("rev-driver-" + std::to_string(++revision_));
}

void accountSessionDriver::setServers(const std::string& account,
                                      const std::vector<tessaline::serverConfig>& servers,
                                      const std::vector<std::string>& automaticOrder) {
  service_.updateAccount(account, [&](accountFixture& a) {
    a.servers = servers;
    a.automaticServerOrder = automaticOrder;
  });
  newRevision();
}

void accountSessionDriver::endSubscription(const std::string& account,
                                           const std::string& accessStatus) {
  service_.updateAccount(account, [&](accountFixture& a) {
    a.servers.clear();
    a.automaticServerOrder.clear();
    a.subscriptionUnlimited = false;
    a.subscriptionExpiresAt = "2000-01-01T00:00:00Z";
    a.accessStatus = accessStatus;
    a.vpnAccess = false;
  });
  newRevision();
}

void accountSessionDriver::setCatalogue(const nlohmann::json& presets,
                                        const std::string& revision) {
  service_.setCatalogue(presets, revision, "\"" + revision + "\"");
}

size_t accountSessionDriver::count(const std::string& method, const std::string& path) const {
  size_t n = 0;
  for (const recordedRequest& r : service_.requests()) {
    if (r.method == method && r.path == path) n++;
  }
  return n;
}

size_t accountSessionDriver::refreshes() const {
  return count("POST", kSessionPath);
}

size_t accountSessionDriver::watchesStarted() const {
  return count("GET", kWatchPath);
}

bool accountSessionDriver::waitForRefreshes(size_t n, std::chrono::milliseconds limit) {
  return service_.waitForRequests("POST", kSessionPath, n, limit);
}

bool accountSessionDriver::waitForWatchesStarted(size_t n, std::chrono::milliseconds limit) {
  return service_.waitForRequests("GET", kWatchPath, n, limit);
}

bool accountSessionDriver::waitForPendingWatches(size_t n, std::chrono::milliseconds limit) {
  return service_.waitForWatches(n, limit);
}

}  // namespace testbed
