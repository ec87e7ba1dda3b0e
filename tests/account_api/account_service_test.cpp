// The account calls against the testbed service over real HTTPS on loopback,
// trusting the service through its test CA installed as a root, or its pin.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "testbed/account-service/account_service.h"
#include "vpn/client/cmd/tessaline/account/account_api.h"
#include "vpn/client/cmd/tessaline/account/account_errors.h"
#include "vpn/client/cmd/tessaline/account/device_identity.h"
#include "vpn/client/cmd/tessaline/account/login.h"
#include "vpn/client/cmd/tessaline/account/service_trust.h"

namespace tessaline {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

const char* kPassword = "correct horse battery";

// One CA for the whole run, installed the way an administrator adds a root.
struct sharedRoots {
  std::shared_ptr<testbed::testCertificates> certs;
  std::string caFile;
  ~sharedRoots() {
    std::error_code ec;
    if (!caFile.empty()) fs::remove(caFile, ec);
  }
  static sharedRoots& get() {
    static sharedRoots r = [] {
      sharedRoots out;
      auto certs =
          testbed::makeTestCertificates("Tessaline test", {"localhost"}, {"127.0.0.1", "::1"});
      if (!certs.ok()) return out;
      out.certs = *certs;
      out.caFile = (fs::temp_directory_path() /
                    ("tessaline-account-ca-" + std::to_string(getpid()) + ".pem"))
                       .string();
      if (out.certs->writeCAFile(out.caFile)) out.certs.reset();
      return out;
    }();
    return r;
  }
};

serverConfig testServer(const std::string& id) {
  serverConfig s;
  s.ServerID = id;
  s.ServerName = "Сервер " + id;
  s.RealityEndpoint = "198.51.100.7:443";
  s.RealityUUID = "uuid";
  s.RealityPublicKey = "pub";
  return s;
}

class AccountServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sharedRoots::get().certs) << "test CA could not be made";
    // The suite's listener gave this test fresh folders.
    dir_ = fs::path(getenv("APPDATA")).parent_path().parent_path();
    setTrustedRootsFile(sharedRoots::get().caFile);

    testbed::accountService::options opts;
    opts.certificates = sharedRoots::get().certs;
    opts.keepAlive = false;
    auto svc = testbed::accountService::start(opts);
    ASSERT_TRUE(svc.ok()) << svc.error().message();
    svc_ = std::move(*svc);
    testbed::accountFixture alice;
    alice.name = "alice";
    alice.password = kPassword;
    alice.email = "alice@example.test";
    alice.servers = {testServer("s1"), testServer("s2")};
    alice.automaticServerOrder = {"s2", "s1"};
    svc_->addAccount(alice);
    gw_ = svc_->gateway();
  }

  void TearDown() override {
    if (svc_) svc_->stop();
    setTrustedRootsFile("");
  }

  // A sign-in with this installation's identity for the account.
  base::Result<loginResponse> signIn(const std::string& name = "alice",
                                     const std::string& password = kPassword) {
    auto id = loadOrCreateDeviceIdentity(gw_, name);
    if (!id.ok()) return id.error();
    loginDeviceInfo info{id->publicKey, id->installationID, deviceDisplayName()};
    return loginWithInstallationID(gw_, name, password, "", info);
  }

  fs::path dir_;
  std::unique_ptr<testbed::accountService> svc_;
  std::string gw_;
};

TEST_F(AccountServiceTest, SignInRotatesAConflictingDeviceKeyOnce) {
  auto id = loadOrCreateDeviceIdentity(gw_, "alice");
  ASSERT_TRUE(id.ok()) << id.error().message();
  svc_->bindDeviceKeyElsewhere(id->publicKey);

  loginDeviceInfo info{id->publicKey, id->installationID, deviceDisplayName()};
  auto first = loginWithInstallationID(gw_, "alice", kPassword, "", info);
  ASSERT_FALSE(first.ok());
  ASSERT_TRUE(base::is(first.error(), errDeviceKeyConflict())) << first.error().message();

  auto rotated = rotateDeviceKeyIfCurrent(gw_, "alice", id->privateKey);
  ASSERT_TRUE(rotated.ok()) << rotated.error().message();
  EXPECT_NE(rotated->publicKey, id->publicKey);
  info.DevicePublicKey = rotated->publicKey;
  auto second = loginWithInstallationID(gw_, "alice", kPassword, "", info);
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_FALSE(second->AccountToken.empty());
  EXPECT_EQ(second->Name, "alice");
  ASSERT_EQ(second->Servers.size(), 2u);
  EXPECT_EQ(second->AutomaticServerOrder, (std::vector<std::string>{"s2", "s1"}));
  EXPECT_EQ(loadExistingDeviceKey(gw_, "alice").privateKey, rotated->privateKey);

  std::vector<std::string> keys;
  for (const auto& req : svc_->requests()) {
    if (req.path != "/api/v1/client/login") continue;
    EXPECT_EQ(headerValue(req.headers, "Authorization"), "");
    auto body = nlohmann::json::parse(req.body);
    EXPECT_EQ(body["installation_id"], id->installationID);
    EXPECT_EQ(body["device_type"], "desktop");
    keys.push_back(body["device_public_key"]);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{id->publicKey, rotated->publicKey}));

  auto wrong = signIn("alice", "wrong password");
  EXPECT_EQ(wrong.error().message(), "неверный логин или пароль");
}

TEST_F(AccountServiceTest, RefreshKeepsTheServerListWhenTheRevisionIsCurrent) {
  auto session = signIn();
  ASSERT_TRUE(session.ok()) << session.error().message();
  const std::string token = session->AccountToken;

  auto same = refreshClientSession(gw_, "", token, session->ConfigRevision);
  ASSERT_TRUE(same.ok()) << same.error().message();
  EXPECT_TRUE(same->ConfigUnchanged);
  EXPECT_TRUE(same->Servers.empty());
  auto req = svc_->lastRequest("/api/v1/client/session");
  ASSERT_TRUE(req);
  EXPECT_EQ(headerValue(req->headers, "Authorization"), "Bearer " + token);
  EXPECT_EQ(nlohmann::json::parse(req->body)["config_revision"], session->ConfigRevision);

  svc_->setConfigRevision("rev-2");
  auto changed = refreshClientSession(gw_, "", token, session->ConfigRevision);
  ASSERT_TRUE(changed.ok()) << changed.error().message();
  EXPECT_FALSE(changed->ConfigUnchanged);
  EXPECT_EQ(changed->ConfigRevision, "rev-2");
  EXPECT_EQ(changed->Servers, session->Servers);

  svc_->revokeSession(token);
  auto revoked = refreshClientSession(gw_, "", token, "rev-2");
  EXPECT_TRUE(revoked.error() == errAccountSessionRevoked()) << revoked.error().message();
}

TEST_F(AccountServiceTest, SessionWatchEndsQuietlyOrWithTheRevocation) {
  auto session = signIn();
  ASSERT_TRUE(session.ok()) << session.error().message();
  const std::string token = session->AccountToken;
  auto watch = [&](base::ContextPtr ctx) {
    return std::async(std::launch::async,
                      [this, ctx, token] { return watchClientSession(ctx, gw_, "", token); });
  };

  auto quiet = watch(base::background());
  ASSERT_TRUE(svc_->waitForWatches(1, std::chrono::seconds(10)));
  svc_->releaseWatches();
  ASSERT_EQ(quiet.wait_for(seconds(20)), std::future_status::ready);
  base::Error err = quiet.get();
  EXPECT_FALSE(err) << err.message();

  auto [ctx, cancel] = base::withCancel(base::background());
  auto cancelled = watch(ctx);
  ASSERT_TRUE(svc_->waitForWatches(1, std::chrono::seconds(10)));
  cancel();
  // The service holds the poll for 25 s; only the cancellation can end it this soon.
  ASSERT_EQ(cancelled.wait_for(seconds(10)), std::future_status::ready);
  err = cancelled.get();
  EXPECT_TRUE(err);
  EXPECT_FALSE(base::is(err, errAccountSessionRevoked()));
  svc_->releaseWatches();

  auto ended = watch(base::background());
  ASSERT_TRUE(svc_->waitForWatches(1, std::chrono::seconds(10)));
  svc_->revokeSession(token);
  ASSERT_EQ(ended.wait_for(seconds(20)), std::future_status::ready);
  err = ended.get();
  EXPECT_TRUE(err == errAccountSessionRevoked()) << err.message();
}

TEST_F(AccountServiceTest, AccountCallsOverHTTPS) {
  auto session = signIn();
  ASSERT_TRUE(session.ok()) << session.error().message();
  const std::string token = session->AccountToken;

  base::Error checked = checkClientSession(gw_, "", " " + token + " ");
  EXPECT_FALSE(checked) << checked.message();

  std::string deviceID;
  base::Error err = accountRequest(gw_, "", token, "GET", "/api/v1/client/account", std::nullopt,
                                   [&](const nlohmann::json& doc) {
                                     for (const auto& d : doc.at("devices")) {
                                       if (d.at("current").get<bool>()) deviceID = d.at("id");
                                     }
                                     return base::Error();
                                   });
  ASSERT_FALSE(err) << err.message();
  ASSERT_FALSE(deviceID.empty());

  auto rid = newPromoRequestID();
  ASSERT_TRUE(rid.ok());
  auto quote = redeemAccountPromo(gw_, "", token, "WELCOME10", *rid);
  ASSERT_TRUE(quote.ok()) << quote.error().message();
  EXPECT_EQ(quote->TotalMinor, 27000);
  EXPECT_EQ(redeemAccountPromo(gw_, "", token, "NOPE", *rid).error().message(),
            "промокод не найден");

  auto upload = sendClientDiagnostics(gw_, "", token, "line one\nline two");
  ASSERT_TRUE(upload.ok()) << upload.error().message();
  EXPECT_TRUE(upload->starts_with("diag-"));

  err = detachAccountDevice(gw_, "", token, "other/device");
  EXPECT_EQ(err.message(), "устройство не найдено");
  auto detachReq = svc_->lastRequest("/api/v1/client/account/devices/other/device");
  ASSERT_TRUE(detachReq);
  EXPECT_EQ(detachReq->target, "/api/v1/client/account/devices/other%2Fdevice");

  auto newToken =
      changeAccountPassword(gw_, "", token, kPassword, "another secret", "another secret");
  ASSERT_TRUE(newToken.ok()) << newToken.error().message();
  ASSERT_FALSE(newToken->empty());
  EXPECT_TRUE(checkClientSession(gw_, "", token) == errAccountSessionExpired());
  EXPECT_FALSE(checkClientSession(gw_, "", *newToken));

  // Removing this very device revokes its session.
  ASSERT_FALSE(detachAccountDevice(gw_, "", *newToken, deviceID));
  EXPECT_TRUE(checkClientSession(gw_, "", *newToken) == errAccountSessionRevoked());
}

TEST_F(AccountServiceTest, ScriptedAnswersMapOverHTTPS) {
  auto session = signIn();
  ASSERT_TRUE(session.ok()) << session.error().message();
  const std::string token = session->AccountToken;
  struct Case {
    const char* name;
    testbed::scriptedAnswer answer;
    std::string want;
    const base::Error* identity = nullptr;
  };
  const Case cases[] = {
      {"revoked header",
       {403, {{"X-Korvestane-Error-Code", "ACCOUNT_SESSION_REVOKED"}}, ""},
       "сессия аккаунта отозвана",
       &errAccountSessionRevoked()},
      {"401", {401, {}, "no"}, "срок сессии аккаунта истёк", &errAccountSessionExpired()},
      {"message", {500, {{"Content-Type", "application/json"}}, R"({"message":" сбой "})"}, "сбой"},
      {"redirect not followed",
       {302, {{"Location", "/api/v1/client/elsewhere"}}, ""},
       "сервер ответил статусом 302"},
  };
  for (const Case& c : cases) {
    svc_->script("POST", "/api/v1/client/session/check", c.answer);
    base::Error err = checkClientSession(gw_, "", token);
    EXPECT_EQ(err.message(), c.want) << c.name;
    if (c.identity) {
      EXPECT_TRUE(err == *c.identity) << c.name;
    }
  }
  EXPECT_FALSE(svc_->lastRequest("/api/v1/client/elsewhere"));

  svc_->script("POST", "/api/v1/client/login", {308, {{"Location", "https://127.0.0.1:1/"}}, ""});
  EXPECT_TRUE(signIn().error().message().starts_with("по адресу шлюза нет Client API"));

  svc_->demandReactivation("alice", {429,
                                     {{"X-Korvestane-Error-Code", "device_reactivation_required"},
                                      {"Retry-After", "90"}},
                                     R"({"masked_email":"a***@example.test"})"});
  auto demanded = signIn();
  ASSERT_FALSE(demanded.ok());
  EXPECT_TRUE(base::is(demanded.error(), errDeviceReactivationRequired()));
  EXPECT_EQ(demanded.error().message(),
            "Письмо в этой попытке не отправлено. Повторите запрос через 2 мин.");
  auto* e = base::as<deviceReactivationRequiredError>(demanded.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->MaskedEmail, "a***@example.test");
}

TEST_F(AccountServiceTest, RegistrationAndMailStatus) {
  auto reg = registerAccountDetailed(gw_, "", " bob ", " bob@example.test ", "long password");
  ASSERT_TRUE(reg.ok()) << reg.error().message();
  EXPECT_FALSE(reg->DeliveryID.empty());
  auto status = registrationMailStatus(gw_, "", reg->DeliveryID);
  ASSERT_TRUE(status.ok()) << status.error().message();
  EXPECT_EQ(status->State, "queued");
  svc_->setMailState(reg->DeliveryID, "sent", "Письмо отправлено");
  status = registrationMailStatus(gw_, "", reg->DeliveryID);
  ASSERT_TRUE(status.ok());
  EXPECT_EQ(status->State, "sent");
  EXPECT_EQ(registrationMailStatus(gw_, "", "unknown id").error().message(),
            "сервер ответил статусом 404");

  auto again = registerAccountDetailed(gw_, "", "bob", "bob@example.test", "long password");
  EXPECT_EQ(again.error().message(), "логин уже занят");
  EXPECT_TRUE(signIn("bob", "long password").ok());
}

TEST_F(AccountServiceTest, PinnedServiceWithoutATrustedRoot) {
  auto session = signIn();
  ASSERT_TRUE(session.ok()) << session.error().message();
  const std::string token = session->AccountToken;

  // Another CA as the only root: the service's chain no longer verifies.
  auto other = testbed::makeTestCertificates("Someone else", {"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(other.ok());
  std::string otherFile = (dir_ / "other-ca.pem").string();
  ASSERT_FALSE((*other)->writeCAFile(otherFile));
  setTrustedRootsFile(otherFile);

  base::Error err = checkClientSession(gw_, "", token);
  EXPECT_TRUE(err.message().starts_with("не удалось связаться со шлюзом: ")) << err.message();

  // The sign-in's trust decision travels with the connection of every later call.
  std::string pin = svc_->leafPin();
  std::string spelled;
  for (size_t i = 0; i < pin.size(); i += 2) {
    spelled += (i ? ":" : "") + pin.substr(i, 2);
  }
  for (char& c : spelled) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto conn = accountConnectionOf(session->Servers, *session, gw_, spelled);
  ASSERT_TRUE(conn.ok());
  EXPECT_FALSE(checkClientSession(conn->gateway, conn->fingerprint, conn->token));

  std::string wrong = pin;
  wrong[0] = wrong[0] == '0' ? '1' : '0';
  err = checkClientSession(gw_, wrong, token);
  EXPECT_NE(err.message().find("certificate fingerprint mismatch (got " + pin + ", expected " +
                               wrong + ") — possible MITM, refusing"),
            std::string::npos)
      << err.message();
}

TEST_F(AccountServiceTest, IPv6LoopbackGateway) {
  testbed::accountService::options opts;
  opts.host = "::1";
  opts.certificates = sharedRoots::get().certs;
  opts.keepAlive = false;
  auto v6 = testbed::accountService::start(opts);
  if (!v6.ok()) GTEST_SKIP() << "no IPv6 loopback: " << v6.error().message();
  ASSERT_TRUE((*v6)->gateway().starts_with("[::1]:"));
  // An unknown token: the answer proves the HTTPS exchange over [::1].
  EXPECT_TRUE(checkClientSession((*v6)->gateway(), "", "unknown") == errAccountSessionExpired());
}

TEST_F(AccountServiceTest, RoutingPresetsAnswer304ForTheCurrentETag) {
  auto session = signIn();
  ASSERT_TRUE(session.ok()) << session.error().message();
  svc_->setCatalogue(nlohmann::json::parse(R"([{"id":"p1","name":"Банки","mode":"all_except",
      "domains":["bank.example"],"enabled":true}])"),
                     "7", "\"etag-7\"");
  auto get = [&](const std::string& ifNoneMatch) {
    httpTransportRequest req;
    req.method = "GET";
    req.url = "https://" + gw_ + "/api/v1/client/routing-presets";
    req.headers = {{"Authorization", "Bearer " + session->AccountToken},
                   {"Accept", "application/json"}};
    if (!ifNoneMatch.empty()) req.headers.emplace_back("If-None-Match", ifNoneMatch);
    req.maxBody = 262145;
    return controlPlaneTransport()("", req);
  };
  auto full = get("");
  ASSERT_TRUE(full.ok()) << full.error().message();
  EXPECT_EQ(full->status, 200);
  EXPECT_EQ(headerValue(full->headers, "ETag"), "\"etag-7\"");
  auto doc = nlohmann::json::parse(full->body);
  EXPECT_EQ(doc["revision"], "7");
  EXPECT_EQ(doc["presets"][0]["id"], "p1");

  auto same = get("\"etag-7\"");
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(same->status, 304);

  // A changed catalogue under the same revision is served as the test says.
  svc_->setCatalogue(nlohmann::json::array(), "7", "\"etag-7b\"");
  auto changed = get("\"etag-7\"");
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(changed->status, 200);
  EXPECT_EQ(nlohmann::json::parse(changed->body)["revision"], "7");
}

}  // namespace
}  // namespace tessaline
