// The control-plane HTTP client and the trust in the service's certificate,
// against HTTPS servers on 127.0.0.1 signed by a CA made for the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>
#include <mutex>

#include "base/context.h"
#include "base/format.h"
#include "base/hex.h"
#include "base/strings.h"
#include "platform/winsim/sim_cert_store.h"
#include "tests/account_core/test_support.h"
#include "vpn/client/cmd/tessaline/account/account_api.h"
#include "vpn/client/cmd/tessaline/account/account_errors.h"
#include "vpn/client/cmd/tessaline/account/api_http.h"
#include "vpn/client/cmd/tessaline/account/control_plane_dns.h"
#include "vpn/client/cmd/tessaline/account/login.h"
#include "vpn/client/cmd/tessaline/account/service_trust.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::tlsServer;

class HTTPSTest : public testing::TempEnvTest {
 protected:
  void SetUp() override {
    TempEnvTest::SetUp();
    ca_ = std::make_unique<testing::testCA>(root_, "test-root");
    other_ = std::make_unique<testing::testCA>(root_, "other-root");
    leafDER_ = ca_->issue("svc", {"svc.test", {"svc.test"}, {"127.0.0.1"}});
    server_ = std::make_unique<tlsServer>(ca_->certFile("svc"), ca_->keyFile("svc"));
    auto& h = server_->http();
    h.Get("/ok", [](const httplib::Request& req, httplib::Response& res) {
      res.set_header("Set-Cookie", "session=1");
      res.set_header("X-Saw-Cookie", req.has_header("Cookie") ? "yes" : "no");
      res.set_content("hello", "text/plain");
    });
    h.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/target");
      res.set_content("moved", "text/plain");
    });
    h.Get("/target", [this](const httplib::Request&, httplib::Response& res) {
      targetHit_ = true;
      res.set_content("target", "text/plain");
    });
    h.Get("/big", [](const httplib::Request& req, httplib::Response& res) {
      size_t n = std::stoul(req.get_param_value("n"));
      res.set_content(std::string(n, 'x'), "application/octet-stream");
    });
    h.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      {
        std::unique_lock lock(mu_);
        slowArrived_ = true;
        cv_.notify_all();
        // Held until the test ends; the client must not wait for it.
        cv_.wait_for(lock, 30s, [this] { return released_; });
      }
      res.set_content("late", "text/plain");
    });
    // Answers whose body breaks off after the first bytes.
    h.Get("/cut",
          [](const httplib::Request&, httplib::Response& res) { cutBody(res, 200, "0123456789"); });
    h.Post("/api/v1/client/login", [](const httplib::Request&, httplib::Response& res) {
      cutBody(res, 200, R"({"name":")");
    });
    h.Post("/cut-json", [](const httplib::Request&, httplib::Response& res) {
      cutBody(res, 200, R"({"id":")");
    });
    h.Post("/cut-revoked", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("X-Korvestane-Error-Code", "account_session_revoked");
      cutBody(res, 403, R"({"message":")");
    });
    server_->start();
  }
  static void cutBody(httplib::Response& res, int status, std::string first) {
    res.status = status;
    res.set_content_provider(1000, "application/json",
                             [first](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;  // drops the connection mid-body
                               sink.write(first.data(), first.size());
                               return true;
                             });
  }
  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      released_ = true;
      cv_.notify_all();
    }
    server_.reset();
    TempEnvTest::TearDown();
  }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(server_->port()) + path;
  }
  std::string gateway() const { return "127.0.0.1:" + std::to_string(server_->port()); }
  void awaitSlowRequest() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, 20s, [this] { return slowArrived_; });
  }
  static httpTransportRequest get(const std::string& u, size_t maxBody = 4096) {
    httpTransportRequest r;
    r.method = "GET";
    r.url = u;
    r.maxBody = maxBody;
    return r;
  }
  std::string leafPin() const { return base::sha256Hex(leafDER_); }

  std::unique_ptr<testing::testCA> ca_, other_;
  std::unique_ptr<tlsServer> server_;
  std::string leafDER_;
  std::atomic<bool> targetHit_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  bool slowArrived_ = false, released_ = false;
};

std::string colonUpper(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    if (i) out += ':';
    out += static_cast<char>(std::toupper(hex[i]));
    out += static_cast<char>(std::toupper(hex[i + 1]));
  }
  return "  " + out + " ";
}

TEST_F(HTTPSTest, PinnedEndpointAcceptsOnlyTheLeafDigest) {
  // Pinned mode ignores the chain: nothing is trusted here but the pin.
  setTrustedRootsFile(other_->caFile());
  std::string wrong(64, 'a');
  struct Case {
    std::string pin;
    std::string error;  // empty: answered
  } cases[] = {
      {leafPin(), ""},
      {colonUpper(leafPin()), ""},
      {wrong, "certificate fingerprint mismatch (got " + leafPin() + ", expected " + wrong +
                  ") — possible MITM, refusing"},
      {leafPin().substr(1), "invalid pinned certificate fingerprint"},
  };
  for (const Case& c : cases) {
    auto resp = controlPlaneHTTPClient(c.pin, 10s).send(get(url("/ok")));
    if (c.error.empty()) {
      ASSERT_TRUE(resp.ok()) << c.pin << ": " << resp.error().message();
      EXPECT_EQ(resp->status, 200);
      EXPECT_EQ(resp->body, "hello");
    } else {
      ASSERT_FALSE(resp.ok()) << c.pin;
      EXPECT_THAT(resp.error().message(), HasSubstr(c.error));
    }
  }
  // Both spellings of one pin share one pool.
  EXPECT_EQ(sharedControlPlaneTransport(leafPin()),
            sharedControlPlaneTransport(colonUpper(leafPin())));
  EXPECT_NE(sharedControlPlaneTransport(leafPin()), sharedControlPlaneTransport(""));
}

TEST_F(HTTPSTest, EmptyPinVerifiesAgainstTheTrustedRoots) {
  setTrustedRootsFile(ca_->caFile());
  auto ok = controlPlaneHTTPClient("", 10s).send(get(url("/ok")));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->status, 200);

  setTrustedRootsFile(other_->caFile());
  auto refused = controlPlaneHTTPClient("", 10s).send(get(url("/ok")));
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().message(), StartsWith("Get \"" + url("/ok") + "\": "));
}

// Without a roots file the system store decides, for the HTTP client and
// for the control plane's own TLS dial alike.
TEST_F(HTTPSTest, SystemRootStoreIsTheDefault) {
  setTrustedRootsFile("");
  auto unknown = controlPlaneHTTPClient("", 10s).send(get(url("/ok")));
  ASSERT_FALSE(unknown.ok());

  ASSERT_FALSE(winsim::sim::installRootCertificates(ca_->caFile()));
  auto ok = controlPlaneHTTPClient("", 10s).send(get(url("/ok")));
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  tlsConfig cfg;
  cfg.serverName = "127.0.0.1";
  auto tls = dialControlPlaneTLS(base::background(), gateway(), cfg);
  EXPECT_TRUE(tls.ok()) << tls.error().message();

  // A fresh connection (the client above keeps its own alive) no longer trusts it.
  ASSERT_FALSE(winsim::sim::clearRootCertificates());
  EXPECT_FALSE(dialControlPlaneTLS(base::background(), gateway(), cfg).ok());
}

TEST_F(HTTPSTest, NoProxyNoCookiesAndRedirectsComeBack) {
  ::setenv("https_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTPS_PROXY", "http://127.0.0.1:1", 1);
  ::setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
  httpClient client = controlPlaneHTTPClient(leafPin(), 10s);
  auto first = client.send(get(url("/ok")));
  auto second = client.send(get(url("/ok")));
  ::unsetenv("https_proxy");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("ALL_PROXY");
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_TRUE(second.ok()) << second.error().message();
  EXPECT_EQ(headerValue(second->headers, "x-saw-cookie"), "no");

  auto redirect = client.send(get(url("/redirect")));
  ASSERT_TRUE(redirect.ok()) << redirect.error().message();
  EXPECT_EQ(redirect->status, 302);
  EXPECT_EQ(headerValue(redirect->headers, "Location"), "/target");
  EXPECT_EQ(redirect->body, "moved");
  EXPECT_FALSE(targetHit_);
}

// A line break in a value from a peer must not become a header of its own,
// and the refused value stays out of the error text.
TEST_F(HTTPSTest, HeaderValuesWithLineBreaksAreRefused) {
  httpClient client = controlPlaneHTTPClient(leafPin(), 10s);
  for (std::string value :
       {std::string("Bearer t\r\nX-Injected: 1"), std::string("t\nx"), std::string("t\0x", 3)}) {
    httpTransportRequest req = get(url("/redirect"));
    req.headers = {{"Authorization", value}};
    auto resp = client.send(req);
    ASSERT_FALSE(resp.ok());
    EXPECT_THAT(resp.error().message(),
                HasSubstr("invalid header field value for \"Authorization\""));
    EXPECT_THAT(resp.error().message(), Not(HasSubstr("Injected")));
  }
  EXPECT_FALSE(targetHit_);
  // A port past 65535 must not wrap around to the server's real port.
  std::string wrapped = "https://127.0.0.1:" + std::to_string(server_->port() + 65536) + "/ok";
  EXPECT_FALSE(client.send(get(wrapped)).ok());
  httpTransportRequest plain = get(url("/ok"));
  plain.headers = {{"Authorization", "Bearer token"}};
  auto ok = client.send(plain);
  ASSERT_TRUE(ok.ok()) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
}

TEST_F(HTTPSTest, BodyIsReadUpToTheLimit) {
  struct Case {
    size_t served, limit, kept;
  } cases[] = {
      {10000, 4096, 4096},
      {1048576, 1048577, 1048576},
      {1048578, 1048577, 1048577},
      {0, 16, 0},
  };
  httpClient client = controlPlaneHTTPClient(leafPin(), 10s);
  for (const Case& c : cases) {
    auto resp = client.send(get(url("/big?n=" + std::to_string(c.served)), c.limit));
    ASSERT_TRUE(resp.ok()) << c.served << ": " << resp.error().message();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->body.size(), c.kept) << c.served;
  }
  // The pool still works after a cut answer.
  auto again = client.send(get(url("/ok")));
  ASSERT_TRUE(again.ok()) << again.error().message();
  EXPECT_EQ(again->body, "hello");
}

TEST_F(HTTPSTest, CancelEndsTheWaitAtOnce) {
  httpTransportRequest req = get(url("/slow"));
  auto [ctx2, cancel2] = base::withCancel(base::background());
  req.ctx = ctx2;
  std::string pin = leafPin();
  auto running = std::async(std::launch::async,
                            [req, pin] { return controlPlaneHTTPClient(pin, 70s).send(req); });
  awaitSlowRequest();
  cancel2();
  auto resp = running.get();
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(base::is(resp.error(), base::errCanceled())) << resp.error().message();
}

TEST_F(HTTPSTest, CancelReachesTheDialler) {
  auto cache = sharedControlPlaneDNS();
  // Put back however the test ends; made first, so it goes after the request.
  struct restoreDialler {
    std::shared_ptr<persistentDNSCache> cache;
    dnsLookupFunc lookup;
    tcpDialFunc dial;
    ~restoreDialler() {
      cache->lookup = lookup;
      cache->dial = dial;
    }
  } restore{cache, cache->lookup, cache->dial};
  std::promise<void> entered;
  auto enteredF = entered.get_future();
  cache->lookup = [](const base::ContextPtr&,
                     const std::string&) -> base::Result<std::vector<std::string>> {
    return std::vector<std::string>{"10.9.0.3"};
  };
  cache->dial = [&](const base::ContextPtr& ctx, const std::string&, const std::string&,
                    int) -> base::Result<netConn> {
    entered.set_value();
    ctx->waitFor(20s);  // a connect that never completes
    return base::errorf("dial: %w", ctx->err());
  };
  auto [ctx, cancel] = base::withCancel(base::background());
  httpTransportRequest req = get("https://stuck.test/ok");
  req.ctx = ctx;
  std::string pin = leafPin();
  auto running = std::async(std::launch::async,
                            [req, pin] { return controlPlaneHTTPClient(pin, 70s).send(req); });
  bool reached = enteredF.wait_for(20s) == std::future_status::ready;
  cancel();
  ASSERT_EQ(running.wait_for(20s), std::future_status::ready);
  auto resp = running.get();
  EXPECT_TRUE(reached);
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(base::is(resp.error(), base::errCanceled())) << resp.error().message();
}

TEST_F(HTTPSTest, ClientLimitEndsTheExchange) {
  auto resp = controlPlaneHTTPClient(leafPin(), 300ms).send(get(url("/slow")));
  ASSERT_FALSE(resp.ok());
  EXPECT_TRUE(base::is(resp.error(), base::errDeadlineExceeded())) << resp.error().message();
}

TEST_F(HTTPSTest, GatewayProbeTellsUnknownAuthorityFromOtherFaults) {
  ca_->issue("expired", {"svc.test", {"svc.test"}, {"127.0.0.1"}, -30, -1});
  tlsServer expired(ca_->certFile("expired"), ca_->keyFile("expired"));
  expired.start();
  ca_->issue("noip", {"svc.test", {"svc.test"}, {}});
  tlsServer wrongName(ca_->certFile("noip"), ca_->keyFile("noip"));
  wrongName.start();
  int closed = testing::closedPort();
  auto gw = [](int port) { return "127.0.0.1:" + std::to_string(port); };

  struct Case {
    std::string roots, gateway;
    bool trusted;
    std::string errorPrefix;  // empty: no error
  } cases[] = {
      {ca_->caFile(), gateway(), true, ""},
      {other_->caFile(), gateway(), false, ""},
      {ca_->caFile(), gw(expired.port()), false, "сертификат шлюза недействителен: "},
      {ca_->caFile(), gw(wrongName.port()), false, "сертификат шлюза недействителен: "},
      {ca_->caFile(), gw(closed), false, "не удалось подключиться к шлюзу " + gw(closed) + ": "},
      {ca_->caFile(), "127.0.0.1", false, "address 127.0.0.1: missing port in address"},
  };
  for (const Case& c : cases) {
    setTrustedRootsFile(c.roots);
    auto r = gatewayHasTrustedCertificate(c.gateway);
    if (c.errorPrefix.empty()) {
      ASSERT_TRUE(r.ok()) << c.gateway << ": " << r.error().message();
      EXPECT_EQ(*r, c.trusted) << c.gateway;
    } else {
      ASSERT_FALSE(r.ok()) << c.gateway;
      EXPECT_THAT(r.error().message(), StartsWith(c.errorPrefix));
    }
  }

  auto pin = fetchServerFingerprint(gateway());
  ASSERT_TRUE(pin.ok()) << pin.error().message();
  EXPECT_EQ(*pin, leafPin());
}

TEST_F(HTTPSTest, PinStoreKeepsExactGatewayKeys) {
  auto store = openPinStore();
  ASSERT_TRUE(store.ok()) << store.error().message();
  EXPECT_FALSE(store->get("svc.test:443"));
  ASSERT_FALSE(store->set("svc.test:443", leafPin()));
  EXPECT_EQ(testing::readFile(appDir_ / "pins.json"),
            "{\n  \"svc.test:443\": \"" + leafPin() + "\"\n}");
  auto reopened = openPinStore();
  ASSERT_TRUE(reopened.ok());
  EXPECT_EQ(reopened->get("svc.test:443").value_or(""), leafPin());
  EXPECT_FALSE(reopened->get("SVC.test:443"));

  for (const char* text : {"null", "{not json", "{\"a:443\": 5, \"b:443\": \"pin\"}"}) {
    testing::writeFile(appDir_ / "pins.json", text);
    auto s = openPinStore();
    ASSERT_TRUE(s.ok()) << text;
    EXPECT_FALSE(s->get("a:443")) << text;
  }
  ::unsetenv("APPDATA");
  EXPECT_EQ(openPinStore().error().message(), "%APPDATA% is not set");
}

// Names go through the shared address cache: curl is handed our connected
// socket, so a cached address that fails the handshake is forgotten and the
// request is retried once with a fresh lookup.
TEST_F(HTTPSTest, HandshakeFailureOverCachedAddressForgetsAndRetriesOnce) {
  testing::closingServer broken;
  auto cache = sharedControlPlaneDNS();
  auto savedLookup = cache->lookup;
  auto savedDial = cache->dial;
  int lookups = 0;
  cache->lookup = [&](const base::ContextPtr&,
                      const std::string& host) -> base::Result<std::vector<std::string>> {
    ++lookups;
    return std::vector<std::string>{"10.9.0.2"};
  };
  int goodPort = server_->port(), badPort = broken.port();
  cache->dial = [&](const base::ContextPtr& ctx, const std::string& network, const std::string& ip,
                    int) {
    return dialTCP(ctx, network, "127.0.0.1", ip == "10.9.0.2" ? goodPort : badPort);
  };
  cache->remember("svc.test", "10.9.0.1");

  auto resp = controlPlaneHTTPClient(leafPin(), 10s).send(get("https://svc.test/ok"));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->body, "hello");
  EXPECT_EQ(lookups, 1);
  EXPECT_EQ(cache->cached("svc.test"), std::vector<std::string>{"10.9.0.2"});

  // A failure over a resolved address (nothing cached) is returned at once.
  // (Another name, so no pooled connection is reused.)
  lookups = 0;
  goodPort = badPort;
  auto failed = controlPlaneHTTPClient(leafPin(), 10s).send(get("https://svc2.test/ok"));
  EXPECT_FALSE(failed.ok());
  EXPECT_EQ(lookups, 1);
  EXPECT_TRUE(cache->cached("svc2.test").empty());

  cache->forget("svc.test");
  cache->lookup = savedLookup;
  cache->dial = savedDial;
}

// Puts the shared cache's resolver and dialler back, and forgets the names
// a test used, however the test ends.
struct cacheHooks {
  std::shared_ptr<persistentDNSCache> cache = sharedControlPlaneDNS();
  decltype(cache->lookup) savedLookup = cache->lookup;
  decltype(cache->dial) savedDial = cache->dial;
  std::vector<std::string> hosts;
  ~cacheHooks() {
    cache->lookup = savedLookup;
    cache->dial = savedDial;
    for (const auto& h : hosts) cache->forget(h);
  }
};

// A handshake that never completes over a cached address, because it ran
// into the time limit or was cancelled, forgets that address as a refused
// one does: the next call resolves afresh instead of trying it again.
TEST_F(HTTPSTest, StalledHandshakeOverCachedAddressIsForgotten) {
  testing::silentServer silent;
  cacheHooks hooks;
  auto cache = hooks.cache;
  std::atomic<int> lookups{0};
  cache->lookup = [&](const base::ContextPtr&,
                      const std::string&) -> base::Result<std::vector<std::string>> {
    ++lookups;
    return std::vector<std::string>{"10.9.0.2"};
  };
  std::mutex mu;
  std::function<void()> onSilentConnect;
  int goodPort = server_->port(), silentPort = silent.port();
  cache->dial = [&](const base::ContextPtr& ctx, const std::string& network, const std::string& ip,
                    int) {
    bool good = ip == "10.9.0.2";
    auto conn = dialTCP(ctx, network, "127.0.0.1", good ? goodPort : silentPort);
    std::lock_guard lock(mu);
    if (!good && conn.ok() && onSilentConnect) onSilentConnect();
    return conn;
  };

  struct Case {
    std::string host;
    std::chrono::milliseconds limit;
    bool cancelOnConnect;
    const base::Error& want;
  } cases[] = {
      {"stall.test", 300ms, false, base::errDeadlineExceeded()},
      {"cancel.test", 70000ms, true, base::errCanceled()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    hooks.hosts.push_back(c.host);
    cache->remember(c.host, "10.9.0.1");
    lookups = 0;
    auto [ctx, cancel] = base::withCancel(base::background());
    {
      std::lock_guard lock(mu);
      onSilentConnect = c.cancelOnConnect ? std::function<void()>(cancel) : nullptr;
    }
    httpTransportRequest req = get("https://" + c.host + "/ok");
    req.ctx = ctx;
    auto failed = controlPlaneHTTPClient(leafPin(), c.limit).send(req);
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(base::is(failed.error(), c.want)) << failed.error().message();
    EXPECT_EQ(lookups, 0);
    ASSERT_TRUE(cache->cached(c.host).empty());

    auto next = controlPlaneHTTPClient(leafPin(), 10s).send(get("https://" + c.host + "/ok"));
    ASSERT_TRUE(next.ok()) << next.error().message();
    EXPECT_EQ(next->body, "hello");
    EXPECT_EQ(lookups, 1);
    EXPECT_EQ(cache->cached(c.host), std::vector<std::string>{"10.9.0.2"});
  }
}

// A body that breaks off after the status line is an answer: the caller
// gets the status and the bytes read, with the transport's error as the
// read error, and each account call judges it by its own rule.
TEST_F(HTTPSTest, BodyThatBreaksOffComesBackWithItsReadError) {
  auto cut = controlPlaneHTTPClient(leafPin(), 10s).send(get(url("/cut")));
  ASSERT_TRUE(cut.ok()) << cut.error().message();
  EXPECT_EQ(cut->status, 200);
  EXPECT_EQ(cut->body, "0123456789");
  EXPECT_TRUE(cut->readError);
  auto whole = controlPlaneHTTPClient(leafPin(), 10s).send(get(url("/ok")));
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  EXPECT_FALSE(whole->readError);

  auto call = [&](const std::string& path) {
    return accountRequest(gateway(), leafPin(), "token", "POST", path, std::nullopt,
                          [](const nlohmann::json&) { return base::Error(); });
  };
  loginDeviceInfo device{"PUB=", "inst-id", "PC"};
  auto login = loginWithInstallationID(gateway(), "user", "secret", leafPin(), device);
  ASSERT_FALSE(login.ok());
  EXPECT_THAT(login.error().message(), StartsWith("не удалось прочитать ответ сервера: "));
  EXPECT_THAT(call("/cut-json").message(), StartsWith("сервер прислал некорректный ответ: "));
  EXPECT_TRUE(call("/cut-revoked") == errAccountSessionRevoked()) << call("/cut-revoked").message();
}

// Our dialler hands curl an IPv6 connection although curl was told an IPv4
// placeholder; the probe path retries a cached address the same way.
TEST_F(HTTPSTest, NamesResolvingToIPv6AndTheProbePath) {
  tlsServer v6(ca_->certFile("svc"), ca_->keyFile("svc"));
  v6.start("::1");
  auto cache = sharedControlPlaneDNS();
  auto savedLookup = cache->lookup;
  auto savedDial = cache->dial;
  cache->lookup = [](const base::ContextPtr&,
                     const std::string&) -> base::Result<std::vector<std::string>> {
    return std::vector<std::string>{"::1"};
  };
  auto resp = controlPlaneHTTPClient(leafPin(), 10s)
                  .send(get("https://v6.test:" + std::to_string(v6.port()) + "/nothing"));
  ASSERT_TRUE(resp.ok()) << resp.error().message();
  EXPECT_EQ(resp->status, 404);
  EXPECT_EQ(cache->cached("v6.test"), std::vector<std::string>{"::1"});

  testing::closingServer broken;
  int badPort = broken.port(), goodPort = server_->port();
  cache->lookup = [](const base::ContextPtr&,
                     const std::string&) -> base::Result<std::vector<std::string>> {
    return std::vector<std::string>{"10.9.0.2"};
  };
  cache->dial = [&](const base::ContextPtr& ctx, const std::string& network, const std::string& ip,
                    int) {
    return dialTCP(ctx, network, "127.0.0.1", ip == "10.9.0.2" ? goodPort : badPort);
  };
  cache->remember("probe.test", "10.9.0.1");
  setTrustedRootsFile(ca_->caFile());
  auto conn = dialControlPlaneTLS(base::background(), "probe.test:443", pinnedTLSConfig(leafPin()));
  ASSERT_TRUE(conn.ok()) << conn.error().message();
  EXPECT_EQ(conn->leafDER(), leafDER_);
  EXPECT_EQ(cache->cached("probe.test"), std::vector<std::string>{"10.9.0.2"});
  // Ordinary verification matches the name: svc.test is in the certificate.
  cache->forget("svc.test");
  auto verified = dialControlPlaneTLS(base::background(), "svc.test:443", tlsConfig{});
  EXPECT_TRUE(verified.ok()) << verified.error().message();

  cache->forget("probe.test");
  cache->forget("v6.test");
  cache->forget("svc.test");
  cache->lookup = savedLookup;
  cache->dial = savedDial;
}

// HTTP/2 is offered on every TLS connection, HTTP/1.1 after it.
TEST_F(HTTPSTest, OffersH2ThenHTTP11) {
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  ASSERT_EQ(SSL_CTX_use_certificate_chain_file(sctx, ca_->certFile("svc").c_str()), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey_file(sctx, ca_->keyFile("svc").c_str(), SSL_FILETYPE_PEM), 1);
  std::string offered;
  SSL_CTX_set_alpn_select_cb(
      sctx,
      [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
         unsigned int inlen, void* arg) {
        *static_cast<std::string*>(arg) = std::string(reinterpret_cast<const char*>(in), inlen);
        (void)out;
        (void)outlen;
        return SSL_TLSEXT_ERR_NOACK;
      },
      &offered);
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(lfd, 1);
  socklen_t len = sizeof sa;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len);
  std::thread server([&] {
    int c = ::accept(lfd, nullptr, nullptr);
    SSL* ssl = SSL_new(sctx);
    SSL_set_fd(ssl, c);
    SSL_accept(ssl);
    SSL_free(ssl);
    ::close(c);
  });
  (void)controlPlaneHTTPClient(leafPin(), 10s)
      .send(get("https://127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "/"));
  server.join();
  ::close(lfd);
  SSL_CTX_free(sctx);
  EXPECT_EQ(offered, std::string("\x02h2\x08http/1.1"));
}

}  // namespace
}  // namespace tessaline
