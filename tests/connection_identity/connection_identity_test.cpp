// The derived views of a worker configuration and the worker loop's small
// decisions on them.
#include <gtest/gtest.h>

#include "tests/netconfig/test_env.h"
#include "vpn/client/cmd/tessaline/common/run_marker.h"
#include "vpn/client/cmd/tessaline/worker/connection_identity_windows.h"

namespace {

using namespace tessaline;
using namespace std::chrono_literals;

workerConfig awg(const std::string& endpoint) {
  workerConfig c;
  c.ServerName = "Node";
  c.AmneziaWGEndpoint = endpoint;
  c.AmneziaWGServerPublicKey = "PUBKEY=";
  return c;
}

TEST(ConnectionIdentity, TransportLabelAndEndpoint) {
  struct row {
    const char* transport;
    bool useReality;
    const char* hysteria;
    const char* effective;
    const char* display;
    const char* endpoint;
  };
  const row rows[] = {
      {"", false, "", "amneziawg", "AmneziaWG 2.0", "awg.example:51820"},
      {"", true, "hy.example:443", "reality_direct", "VLESS + Reality Direct-TUN",
       "reality.example:443"},
      {"", false, " hy.example:443 ", "hysteria2", "Hysteria2", "hy.example:443"},
      {"vless", false, "", "reality_direct", "VLESS + Reality Direct-TUN", "reality.example:443"},
      {"HY2", true, "hy.example:443", "hysteria2", "Hysteria2", "hy.example:443"},
      {"carrier-pigeon", true, "", "auto", "Автоматически", "awg.example:51820"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.transport);
    workerConfig c = awg(" awg.example:51820\t");
    c.Transport = r.transport;
    c.UseReality = r.useReality;
    c.HysteriaEndpoint = r.hysteria;
    c.RealityEndpoint = "reality.example:443";
    EXPECT_EQ(effectiveTransport(c), r.effective);
    EXPECT_EQ(workerConnectionLabel(c), std::string("Node · ") + r.display);
    EXPECT_EQ(workerEndpoint(c), r.endpoint);
  }
}

TEST(ConnectionIdentity, MTUAndClientAddress) {
  struct row {
    const char* transport;
    int64_t awgMTU, mtu;
    int64_t want;
  };
  for (const row& r :
       {row{"amneziawg", 1420, 0, 1420}, row{"amneziawg", 1421, 1400, 1360},
        row{"amneziawg", 1280, 0, 1280}, row{"amneziawg", 0, 1400, 1360},
        row{"reality_direct", 1300, 1500, 1500}, row{"reality_direct", 1300, 1279, 1360},
        row{"auto", 1300, 1450, 1450}, row{"hysteria2", 0, -1, 1360}}) {
    workerConfig c = awg("a:1");
    c.Transport = r.transport;
    c.AmneziaWGMTU = r.awgMTU;
    c.MTU = r.mtu;
    EXPECT_EQ(effectiveWorkerMTU(c), r.want) << r.transport << " " << r.awgMTU << " " << r.mtu;
  }
  workerConfig c = awg("a:1");
  EXPECT_EQ(workerClientAddress(c), "unavailable");
  c.AmneziaWGAddress = " 10.8.0.2/32 ";
  EXPECT_EQ(workerClientAddress(c), "10.8.0.2/32");
  c.Transport = "auto";
  EXPECT_EQ(workerClientAddress(c), "direct-tun");
}

TEST(ConnectionIdentity, Fingerprints) {
  EXPECT_EQ(shortDiagnosticFingerprint({"a", "b"}), "8fb20ef63ced");
  EXPECT_EQ(shortDiagnosticFingerprint({"ab", ""}), "de82794c205e");
  EXPECT_EQ(workerIdentityFingerprint(awg("203.0.113.10:51820")), "678711ba40a8");

  // Secrets never reach either fingerprint; public fields do.
  workerConfig a = awg("203.0.113.10:51820");
  workerConfig b = a;
  b.WGPrivateKey = "other-private";
  b.HysteriaAuth = "other-password";
  b.ResolverToken = "other-token";
  EXPECT_EQ(workerConfigFingerprint(a), workerConfigFingerprint(b));
  EXPECT_EQ(workerIdentityFingerprint(a), workerIdentityFingerprint(b));
  b.DNS = "10.8.0.1";
  EXPECT_NE(workerConfigFingerprint(a), workerConfigFingerprint(b));
  b.TrafficDomains = {"example.org"};
  workerConfig c = b;
  c.TrafficDomains = {"example.net"};
  EXPECT_EQ(workerConfigFingerprint(b), workerConfigFingerprint(c)) << "only the count counts";
}

class ConnectionLog : public nctest::netconfigTest {};

TEST_F(ConnectionLog, OneLineWithBothFingerprints) {
  workerConfig c = awg("203.0.113.10:51820");
  c.AmneziaWGAddress = "10.8.0.2/32";
  c.AmneziaWGMTU = 1380;
  c.TrafficApplications = {"app.exe"};
  c.TrafficMode = "Only_Domains";
  auto [configFP, identityFP] = logWorkerConnectionConfig("4242-3", c);
  EXPECT_EQ(configFP, workerConfigFingerprint(c));
  EXPECT_EQ(identityFP, "678711ba40a8");
  EXPECT_TRUE(
      logged("connection config; attempt=4242-3 label=Node · AmneziaWG 2.0 "
             "transport=amneziawg endpoint=203.0.113.10:51820 config_fp=" +
             configFP +
             " identity_fp=678711ba40a8 client_address=10.8.0.2/32 mtu=1380 "
             "routing=application-router traffic_mode=exclude_domains "
             "domains=0 applications=1 kill_switch=false"))
      << logText();
}

TEST(ConnectionIdentity, ExitAddress) {
  auto unreachable = [](int) -> base::Result<std::string> { return base::newError("no answer"); };
  EXPECT_EQ(vpnExitIPWith(nullptr, awg("[2001:DB8:0::10]:51820"), unreachable), "2001:db8::10");
  EXPECT_EQ(vpnExitIPWith(nullptr, awg("203.0.113.10:51820"), unreachable), "203.0.113.10");
  EXPECT_EQ(vpnExitIPWith(nullptr, awg("node.example:51820"), unreachable), "");
  EXPECT_EQ(vpnExitIPWith(nullptr, awg("203.0.113.10"), unreachable), "");

  tunnelHandle h;
  h.router.healthProxyPort = 1080;
  int asked = 0;
  auto seen = [&](int port) -> base::Result<std::string> {
    ++asked;
    EXPECT_EQ(port, 1080);
    return std::string("198.51.100.7");
  };
  EXPECT_EQ(vpnExitIPWith(&h, awg("203.0.113.10:51820"), seen), "198.51.100.7");
  EXPECT_EQ(vpnExitIPWith(&h, awg("203.0.113.10:51820"), unreachable), "203.0.113.10");
  h.router.healthProxyPort = 0;
  EXPECT_EQ(vpnExitIPWith(&h, awg("203.0.113.10:51820"), seen), "203.0.113.10");
  EXPECT_EQ(asked, 1);
}

TEST(ConnectionIdentity, CandidateForExitAddress) {
  workerConfig hy;
  hy.HysteriaEndpoint = "203.0.113.11:443";
  std::vector<workerConfig> list = {awg("203.0.113.10:51820"), hy, awg("203.0.113.11:51820"),
                                    awg("[::ffff:203.0.113.12]:51820")};
  struct row {
    size_t active;
    const char* exit;
    size_t want;
  };
  for (const row& r : {
           row{0, "203.0.113.10", 0}, row{0, " 203.0.113.11 ", 2},  // same transport first
           row{1, "203.0.113.10", 0},  // another transport when none of the active's
           row{0, "203.0.113.12", 3},  // mapped IPv4 equals IPv4
           row{0, "198.51.100.1", 0},  // no match
           row{0, "not-an-address", 0}, row{9, "203.0.113.10", 9},  // active outside the list
       }) {
    EXPECT_EQ(candidateIndexForExitIP(list, r.active, r.exit), r.want) << r.active << " " << r.exit;
  }
}

TEST(ConnectionIdentity, RecoveryEvidence) {
  const auto now = std::chrono::system_clock::time_point(std::chrono::hours(1000));
  const auto stale = now - 181s;
  const auto fresh = now - 179s;
  const std::chrono::system_clock::time_point unknown{};
  struct row {
    bool device, valid;
    std::chrono::system_clock::time_point handshake;
    int64_t failures, unanswered;
    bool want;
    std::chrono::nanoseconds limit = 180s;
  };
  const row rows[] = {
      {true, false, unknown, 2, 0, true},
      {true, false, unknown, 1, 9, false},
      {true, true, stale, 2, 0, true},
      {true, true, fresh, 2, 0, false},
      {true, true, unknown, 5, 9, false},
      {false, true, stale, 2, 0, false},
      {false, true, unknown, 6, 3, true},
      {true, true, fresh, 6, 2, false},
      // A schedule shrunk for the end-to-end suites shrinks the age with it.
      {true, true, now - 4s, 2, 0, true, 3s},
      {true, true, now - 2s, 2, 0, false, 3s},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const row& r = rows[i];
    EXPECT_EQ(tunnelHealthRecoveryEvidence(r.device, r.valid, r.handshake, r.failures, r.unanswered,
                                           now, r.limit),
              r.want)
        << "row " << i;
  }
}

TEST(ConnectionIdentity, PinningStatusAndRetry) {
  EXPECT_EQ(initialEndpointPinTerminalStatus(base::wrap("pin", errWorkerStopRequested)), "down");
  EXPECT_EQ(initialEndpointPinTerminalStatus(base::newError("no address")), "error: no address");

  int retries = 0;
  auto retry = [&] {
    ++retries;
    return true;
  };
  EXPECT_FALSE(shouldRetryInitialEndpointRefresh({}, retry));
  EXPECT_FALSE(shouldRetryInitialEndpointRefresh(base::wrap("x", errWorkerStopRequested), retry));
  EXPECT_FALSE(shouldRetryInitialEndpointRefresh(base::newError("dns"), nullptr));
  EXPECT_EQ(retries, 0);
  EXPECT_TRUE(shouldRetryInitialEndpointRefresh(base::newError("dns"), retry));
  EXPECT_FALSE(shouldRetryInitialEndpointRefresh(base::newError("dns"), [] { return false; }));
}

// A clock that moves only when the wait sleeps.
struct fakeClock {
  std::chrono::steady_clock::time_point t{};
  std::vector<std::chrono::nanoseconds> sleeps;
  int markerLooks = 0;
  int markerGoneAfter = 1 << 30;  // looks that still find the marker
  backoffClock clock() {
    return {[this] { return t; },
            [this](std::chrono::nanoseconds d) {
              sleeps.push_back(d);
              t += d;
            },
            [this](std::string_view) { return ++markerLooks <= markerGoneAfter; }};
  }
};

TEST(ConnectionIdentity, BackoffWatchesTheRunMarker) {
  fakeClock zero;
  EXPECT_TRUE(waitWorkerBackoffWith("run", 0s, zero.clock()));
  EXPECT_TRUE(zero.sleeps.empty());
  zero.markerGoneAfter = 0;
  EXPECT_FALSE(waitWorkerBackoffWith("run", 0s, zero.clock()));

  fakeClock full;
  EXPECT_TRUE(waitWorkerBackoffWith("run", 600ms, full.clock()));
  EXPECT_EQ(full.sleeps, (std::vector<std::chrono::nanoseconds>{250ms, 250ms, 100ms}));

  fakeClock stop;
  stop.markerGoneAfter = 2;
  EXPECT_FALSE(waitWorkerBackoffWith("run", 5s, stop.clock()));
  EXPECT_EQ(stop.sleeps.size(), 2u) << "ends at the first look after the marker went";
}

}  // namespace
