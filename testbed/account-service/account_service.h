// The testbed account service: every endpoint the client calls under
// "/api/v1/client/", over HTTPS with a leaf certificate from a test CA made at
// start, and scriptable per test (revocation, re-activation demands, canned
// answers, slow answers, catalogue changes).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "testbed/account-service/test_ca.h"
#include "testbed/account-service/update_releases.h"
#include "vpn/client/cmd/tessaline/account/account_api.h"
#include "vpn/client/cmd/tessaline/account/account_http.h"
#include "vpn/client/cmd/tessaline/common/server_config.h"

namespace testbed {

class stoppableSSLServer;
class supportDesk;

// A canned answer served in place of the endpoint's own.
struct scriptedAnswer {
  int status = 200;
  tessaline::httpHeaders headers;
  std::string body;
};

// What the service received (kept in memory for the test that asks).
struct recordedRequest {
  std::string method;
  std::string path;    // decoded
  std::string target;  // as sent, before decoding
  tessaline::httpHeaders headers;
  std::string body;
};

struct accountFixture {
  std::string name;
  std::string password;
  std::string email;
  std::string tariff = "Базовый";
  std::string subscriptionExpiresAt;
  bool subscriptionUnlimited = false;
  std::vector<tessaline::serverConfig> servers;
  std::vector<std::string> automaticServerOrder;
  // Sent as "access_status" with "vpn_access" when not empty.
  std::string accessStatus;
  bool vpnAccess = false;
};

// A device bound to an account as the account overview shows it. A sign-in
// binds one with the device fields it sends; tests add others and change
// what any of them shows.
struct deviceFixture {
  std::string id;  // empty: the service picks one
  std::string name = "Устройство";
  std::string clientType = "desktop";
  std::string os = "Windows";
  std::string clientVersion = "1.0.0";
  bool enabled = true;
  bool connected = false;
  std::string activeProtocols;
  int64_t downloadBytes = 0;
  int64_t uploadBytes = 0;
};

// One answer of the mail-status endpoint.
struct mailStep {
  std::string state;
  std::string message;
};

// What a registration answers, and the states its confirmation mail goes
// through: one per status call, the last one repeated.
struct registrationScript {
  std::string message = "Проверьте почту";
  bool withDeliveryID = true;
  std::vector<mailStep> mail{{"queued", "письмо поставлено в очередь"}};
};

// The codes every service redeems from its start: "WELCOME10" (10 % off a
// month), "BONUS7" (seven days added, nothing off) and "START-USD" (a plan
// priced in dollars).
std::vector<tessaline::clientPromoQuote> standardPromoCodes();

// A POST path served beside the built-in ones under "/api/v1/client/":
// recorded and scripted like them, and answered by fn once the bearer token
// is a valid session.
struct extraRoute {
  std::string path;  // below the prefix, "/speed-test/start" say
  std::function<scriptedAnswer(const recordedRequest&)> answer;
};

class accountService {
 public:
  struct options {
    // 127.0.0.1 or ::1 only.
    std::string host = "127.0.0.1";
    int port = 0;  // 0: chosen by the system
    // Where the CA certificate is written as PEM; empty for none.
    std::string caFile;
    // Extra DNS names of the leaf (localhost and the loopback addresses are always in).
    std::vector<std::string> dnsNames;
    // Certificates to serve instead of a fresh CA (several services of one run can share a root).
    std::shared_ptr<testCertificates> certificates;
    // Idle connections are kept this long; a stop waits for them, so tests
    // that start and stop many services may turn keep-alive off.
    bool keepAlive = true;
    std::vector<extraRoute> routes;
  };

  static base::Result<std::unique_ptr<accountService>> start(const options& opts);
  ~accountService();
  accountService(const accountService&) = delete;
  accountService& operator=(const accountService&) = delete;

  void stop();
  int port() const { return port_; }
  // "127.0.0.1:port" (or "[::1]:port").
  std::string gateway() const;
  const std::string& caFile() const { return caFile_; }
  std::string caPEM() const { return certs_->caPEM(); }
  std::string leafPin() const { return certs_->leafPin(); }

  void addAccount(const accountFixture& account);
  // The configuration revision sent with every sign-in and refresh answer.
  void setConfigRevision(const std::string& revision);
  // Marks a device key as bound to another account: a sign-in with it is refused.
  void bindDeviceKeyElsewhere(const std::string& publicKey);
  // The next sign-ins of the account are refused with this answer (a re-activation demand).
  void demandReactivation(const std::string& account, scriptedAnswer answer);

  // Ends the session of a token: later calls and pending watches are told it is revoked.
  void revokeSession(const std::string& token);
  void expireSession(const std::string& token);
  // Tokens issued so far for the account, oldest first.
  std::vector<std::string> tokensOf(const std::string& account) const;

  // The next `times` requests of method and path get the answer instead.
  void script(const std::string& method, const std::string& path, scriptedAnswer answer,
              int times = 1);
  // Holds answers of the path this long before serving them.
  void setDelay(const std::string& path, std::chrono::milliseconds delay);
  // Answers of the path wait from now until released (or the service stops).
  void holdAnswers(const std::string& path);
  void releaseAnswers(const std::string& path);
  // How long a session watch is held before 204 when nothing happens.
  void setWatchHold(std::chrono::milliseconds hold);
  // Ends every pending watch with 204.
  void releaseWatches();
  // True once at least n watches are pending (waits up to limit).
  bool waitForWatches(size_t n, std::chrono::milliseconds limit);

  void setMailState(const std::string& deliveryID, const std::string& state,
                    const std::string& message);
  // The states the delivery's next status calls get, one per call, the last repeated.
  void setMailSequence(const std::string& deliveryID, std::vector<mailStep> steps);
  // How later registrations answer.
  void setRegistrationScript(registrationScript script);
  // Delivery ids of the registrations so far, oldest first.
  std::vector<std::string> deliveries() const;

  // Binds a device to the account; its id (the given one or a new one).
  std::string addDevice(const std::string& account, deviceFixture device);
  // Changes what the overview shows of a device; false when there is none.
  bool updateDevice(const std::string& id, const std::function<void(deviceFixture&)>& change);
  // In the order the overview lists them.
  std::vector<deviceFixture> devicesOf(const std::string& account) const;
  // The device a session token belongs to; empty when none.
  std::string deviceOfToken(const std::string& token) const;
  // The whole account's traffic in the overview.
  void setAccountTraffic(const std::string& account, int64_t downloadBytes, int64_t uploadBytes);

  // A promo code the service redeems with this quote (its Code names it).
  void addPromoCode(const tessaline::clientPromoQuote& quote);
  // The next n redemptions are applied, but their answers are lost on the
  // way back (a 502 of a proxy in between).
  void losePromoAnswers(int n);
  // Codes applied so far: a request id the service has seen with its code
  // is answered again as before and applies nothing more.
  int promoCharges() const;
  // Password changes answer without account_token (the password still changes).
  void stripPasswordAnswerToken(bool strip);
  // The token a password change replaces stays valid until expireSession
  // ends it, instead of expiring at once.
  void keepReplacedTokens(bool keep);
  // The routing preset catalogue: its presets (JSON array), revision and ETag.
  void setCatalogue(nlohmann::json presets, const std::string& revision, const std::string& etag);

  // Changes an account's record in place; later answers carry the change.
  void updateAccount(const std::string& account, const std::function<void(accountFixture&)>& edit);
  size_t pendingWatches() const;
  // True once n requests of method and path were received (waits up to limit).
  bool waitForRequests(const std::string& method, const std::string& path, size_t n,
                       std::chrono::milliseconds limit);

  // The support paths' tickets and the staff's side of them.
  supportDesk& support() { return *support_; }

  // The update path: manifests per platform and release downloads.
  updateReleases& updates() { return updates_; }

  std::vector<recordedRequest> requests() const;
  std::optional<recordedRequest> lastRequest(const std::string& path) const;

 private:
  struct session {
    std::string account;
    std::string devicePublicKey;
    std::string deviceID;
    bool revoked = false;
    bool expired = false;
  };
  struct account {
    accountFixture fixture;
    std::string passwordDigest;
    std::optional<scriptedAnswer> reactivation;
  };
  struct device {
    deviceFixture shown;
    uint64_t order = 0;  // the overview lists devices as they were bound
    std::string installation;
    std::string publicKey;
    std::string account;
  };
  struct mailDelivery {
    std::vector<mailStep> steps;
    size_t served = 0;
  };

  accountService() = default;
  void route();
  // Fills a failed authorisation answer; nullptr when the token is valid.
  std::optional<scriptedAnswer> authorise(const std::string& authorization, session* out);
  std::string issueToken(const std::string& account, const std::string& publicKey,
                         const std::string& deviceID);
  nlohmann::ordered_json loginBody(const account& a, const std::string& token,
                                   const std::string& clientRevision, bool refresh) const;
  // The login's device: found by installation, bound on first sign-in.
  std::string bindLoginDevice(const std::string& account, const nlohmann::json& request);
  nlohmann::ordered_json overviewBody(const session& sess) const;
  std::optional<mailStep> nextMailStep(const std::string& deliveryID);

  std::shared_ptr<testCertificates> certs_;
  std::unique_ptr<stoppableSSLServer> server_;
  std::unique_ptr<supportDesk> support_;
  std::thread thread_;
  std::string host_;
  int port_ = 0;
  std::string caFile_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool stopping_ = false;
  uint64_t watchEpoch_ = 0;
  size_t pendingWatches_ = 0;
  std::chrono::milliseconds watchHold_{25000};
  std::string configRevision_ = "rev-1";
  std::map<std::string, account> accounts_;
  std::map<std::string, session> sessions_;
  std::map<std::string, std::string> keyOwner_;  // device public key -> account
  std::map<std::string, device> devices_;        // id -> device
  std::map<std::string, std::vector<std::string>> tokens_;
  std::map<std::string, std::vector<scriptedAnswer>> scripts_;  // "METHOD path"
  std::map<std::string, std::chrono::milliseconds> delays_;
  std::map<std::string, bool> held_;
  std::map<std::string, mailDelivery> mail_;
  std::vector<std::string> deliveries_;
  registrationScript registration_;
  std::map<std::string, std::pair<int64_t, int64_t>> accountTraffic_;
  std::map<std::string, tessaline::clientPromoQuote> promoCodes_;
  std::map<std::string, tessaline::clientPromoQuote> promoAnswers_;  // request id and code -> quote
  int promoCharges_ = 0;
  int lostPromoAnswers_ = 0;
  bool stripPasswordToken_ = false;
  bool keepReplacedTokens_ = false;
  nlohmann::json catalogue_ = nlohmann::json::array();
  updateReleases updates_;
  std::string catalogueRevision_ = "1";
  std::string catalogueETag_ = "\"c1\"";
  std::vector<recordedRequest> requests_;
  uint64_t nextID_ = 1;
  std::vector<extraRoute> extraRoutes_;
};

}  // namespace testbed
