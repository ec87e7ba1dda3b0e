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
#include "vpn/client/cmd/tessaline/account/account_http.h"
#include "vpn/client/cmd/tessaline/common/server_config.h"

namespace testbed {

class stoppableSSLServer;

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
};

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
  // How long a session watch is held before 204 when nothing happens.
  void setWatchHold(std::chrono::milliseconds hold);
  // Ends every pending watch with 204.
  void releaseWatches();
  // True once at least n watches are pending (waits up to limit).
  bool waitForWatches(size_t n, std::chrono::milliseconds limit);

  void setMailState(const std::string& deliveryID, const std::string& state,
                    const std::string& message);
  // The routing preset catalogue: its presets (JSON array), revision and ETag.
  void setCatalogue(nlohmann::json presets, const std::string& revision, const std::string& etag);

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
    std::string id;
    std::string name;
    std::string publicKey;
    std::string account;
  };

  accountService() = default;
  void route();
  // Fills a failed authorisation answer; nullptr when the token is valid.
  std::optional<scriptedAnswer> authorise(const std::string& authorization, session* out);
  std::string issueToken(const std::string& account, const std::string& publicKey,
                         const std::string& deviceID);
  nlohmann::ordered_json loginBody(const account& a, const std::string& token,
                                   const std::string& clientRevision, bool refresh) const;

  std::shared_ptr<testCertificates> certs_;
  std::unique_ptr<stoppableSSLServer> server_;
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
  std::map<std::string, std::pair<std::string, std::string>> mail_;
  nlohmann::json catalogue_ = nlohmann::json::array();
  std::string catalogueRevision_ = "1";
  std::string catalogueETag_ = "\"c1\"";
  std::vector<recordedRequest> requests_;
  uint64_t nextID_ = 1;
  std::vector<extraRoute> extraRoutes_;
};

}  // namespace testbed
