// The health test and readiness on fake counters, an injected clock and
// scripted probe outcomes.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "health_fakes.h"
#include "tests/netconfig/test_env.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_health_windows.h"

namespace healthtest {
namespace {

using namespace std::chrono_literals;

// Drives staleWith and readinessErrorWith with counters moved by hand, while the clock, the probe,
// the handshake trigger and the SOCKS5 opener are replaced by lambdas in ops. SetUp ties those
// lambdas to fixture fields, so a test scripts an outcome by assigning a field before the call and
// reads what was recorded after it. handle() builds a tunnel handle and keeps the fake behind it
// in direct or device. Both pointers must be reset before a second handle is built in the same
// test. The last two tests call the handshake trigger and the interval function directly, without
// the fixture.
enum class kind { direct, probedDeviceOldHandshake, probedDeviceNoCounters, unprobedDevice };

class healthTest : public nctest::netconfigTest {
 protected:
  void SetUp() override {
    netconfigTest::SetUp();
    now = t0();
    ops = defaultTunnelHealthOps();
    // The lambdas capture this and read the fields when called, so a later change of now, probeErr
    // or triggerErr takes effect without touching ops again.
    ops.now = [this] { return now; };
    ops.probeAny = [this](const proxyDialer&, std::chrono::nanoseconds timeout) {
      ++probes;
      // Pins the limit that the health code hands to the probe: another value fails each test that
      // gets as far as probing.
      EXPECT_EQ(timeout, 2s);
      return probeErr;
    };
    ops.triggerHandshake = [this](const base::ipAddress& a) {
      // Recorded before the outcome is returned, so a trigger scripted to fail still shows up in
      // triggered.
      triggered.push_back(a.String());
      return triggerErr;
    };
    ops.socks5 = [this](const std::string& proxy,
                        proxyDialer forward) -> base::Result<proxyDialer> {
      proxies.push_back(proxy);
      if (socksErr) return socksErr;
      // On success the forward dialer itself plays the proxied one. Nothing is opened, and proxies
      // keeps the address that was asked for.
      return forward;
    };
  }

  // Builds a handle of the given kind and stores its fake in the matching fixture pointer. The
  // three device kinds share one fake and differ in probeRouted and in whether the counters can be
  // read.
  tunnelHandlePtr handle(kind k) {
    auto h = std::make_shared<tunnelHandle>();
    h->attemptID = "4242-1";
    // This label and the ids around it are repeated literally in the expected log lines below, so
    // they change together.
    h->connectionLabel = "Node · AmneziaWG 2.0";
    h->configFingerprint = "aaaaaaaaaaaa";
    h->identityFingerprint = "bbbbbbbbbbbb";
    switch (k) {
      case kind::direct:
        h->direct.tunnel = direct = std::make_shared<fakeDirect>();
        break;
      case kind::probedDeviceOldHandshake:
      case kind::probedDeviceNoCounters:
      case kind::unprobedDevice:
        // The handle and the fixture share the same fake, which lets a test move counters or clear
        // the handshake after the handle is built.
        h->native.dev = device = std::make_shared<fakeDevice>();
        // False for unprobedDevice alone, the kind that staleWith has to judge by handshake age
        // without sending a probe.
        h->native.probeRouted = k != kind::unprobedDevice;
        device->c.handshake = t0() - 200s;
        // With valid false the fake's IpcGet returns an error, so the handshake set on the line
        // above is lost along with the byte counters.
        device->c.valid = k != kind::probedDeviceNoCounters;
        break;
    }
    return h;
  }

  // Prefers direct, so one left over from an earlier scenario would receive the traffic meant for
  // the device. Needs handle() to have run, as otherwise both pointers are null.
  counters& moved() { return direct ? direct->c : device->c; }

  sysClock::time_point now;
  tunnelHealthOps ops;
  int probes = 0;
  base::Error probeErr, triggerErr, socksErr;
  std::vector<std::string> triggered, proxies;
  std::shared_ptr<fakeDirect> direct;
  std::shared_ptr<fakeDevice> device;
};

// The text also appears in the expected log lines, after "error=" or after the Direct-TUN prefix.
const base::Error kProbeFailed = base::newError("probe failed");

// One call to staleWith. Clock, counters and probe outcome are set first, then the call is made.
// Where wantProbed is false the interval has not run out yet, and both failure counts must stay as
// the previous step left them.
struct step {
  std::chrono::seconds advance;  // from the previous step
  int64_t rxAdd, txAdd;          // traffic before the test is asked
  bool probeOK;
  bool wantProbed, wantStale;
  // The two counts differ: in the scenarios wantUnanswered grows where bytes were sent since the
  // previous probe and none came back, while a failure without traffic raises wantFailures alone.
  int64_t wantFailures, wantUnanswered;
};

struct scenario {
  const char* name;
  kind k;
  std::vector<step> steps;
  // Looked up once after the last step, so it does not tie a line to the step that wrote it.
  std::vector<std::string> wantLogged;
};

// Steps are spaced by the back-off under test. In the first scenario the advances of 5, 15, 30 and
// then 60 s match the interval after 0, 1, 2 and 3 or more failures, so each step is just due. A
// direct transport becomes stale at its sixth unanswered failure, while a device with an old
// handshake or without readable counters does so at the second.
TEST_F(healthTest, ActiveRuleScenarios) {
  const scenario scenarios[] = {
      {"direct transport sending without answers: stale at the sixth failure",
       kind::direct,
       {{0s, 0, 0, true, true, false, 0, 0},
        {5s, 0, 100, false, true, false, 1, 1},
        {15s, 0, 100, false, true, false, 2, 2},
        {30s, 0, 100, false, true, false, 3, 3},
        {60s, 0, 100, false, true, false, 4, 4},
        {60s, 0, 100, false, true, false, 5, 5},
        {60s, 0, 100, false, true, true, 6, 6}},
       {"phase=health_failed_6 classification=no_transport_traffic",
        "tunnel health degraded; attempt=4242-1 connection=Node · AmneziaWG 2.0 failures=6 "
        "unanswered_traffic_checks=6 stats_available=true recovery=true next_check=1m0s "
        "error=проверочный трафик Direct-TUN не прошёл: probe failed"}},
      {"received bytes since the previous probe excuse a failure",
       kind::direct,
       {{0s, 0, 0, true, true, false, 0, 0},
        {5s, 0, 0, false, true, false, 1, 0},
        {15s, 500, 0, false, true, false, 0, 0}},
       {"phase=health_probe_failed_but_transport_alive classification=no_transport_traffic "
        "probe_failed=true",
        "tunnel health probe ignored; attempt=4242-1 connection=Node · AmneziaWG 2.0 "
        "reason=inbound_traffic_since_previous_probe error=проверочный трафик Direct-TUN не "
        "прошёл: probe failed"}},
      {"probed device whose handshake is 200 s old: stale at the second failure",
       kind::probedDeviceOldHandshake,
       {{0s, 0, 0, false, true, false, 1, 0}, {15s, 0, 0, false, true, true, 2, 0}},
       {"phase=health_failed_2 classification=handshake_without_probe_traffic",
        "failures=2 unanswered_traffic_checks=0 stats_available=true recovery=true "
        "next_check=30s error=probe failed"}},
      {"counters not valid: stale at the second failure",
       kind::probedDeviceNoCounters,
       {{0s, 0, 0, false, true, false, 1, 0}, {15s, 0, 0, false, true, true, 2, 0}},
       {"phase=health_failed_1 classification=stats_unavailable probe_failed=true "
        "stats_available=false",
        "stats_available=false recovery=true"}},
      {"the interval backs off after failures and returns to 5 s after a success",
       kind::direct,
       {{0s, 0, 0, false, true, false, 1, 0},
        {14s, 0, 0, false, false, false, 1, 0},
        {1s, 0, 0, false, true, false, 2, 0},
        {29s, 0, 0, false, false, false, 2, 0},
        {1s, 0, 0, false, true, false, 3, 0},
        {59s, 0, 0, true, false, false, 3, 0},
        {1s, 0, 0, true, true, false, 0, 0},
        {4s, 0, 0, false, false, false, 0, 0},
        {1s, 0, 0, false, true, false, 1, 0}},
       {"phase=health_recovered classification=idle probe_failed=false",
        "tunnel health recovered; attempt=4242-1 connection=Node · AmneziaWG 2.0 "
        "previous_failures=3"}},
  };
  for (const scenario& sc : scenarios) {
    SCOPED_TRACE(sc.name);
    // handle() sets one of the two pointers and leaves the other, so both are dropped before each
    // scenario.
    direct.reset();
    device.reset();
    tunnelHandlePtr h = handle(sc.k);
    // The device's handshake is placed 200 s before t0, so the clock has to go back there for that
    // age to hold at the first step.
    now = t0();
    for (size_t i = 0; i < sc.steps.size(); ++i) {
      const step& s = sc.steps[i];
      SCOPED_TRACE(i);
      // Moved before the call, so an advance equal to the interval is already due: after one
      // failure 14 s bring no probe, and one second more does.
      now += s.advance;
      // The counters are running totals, as a device reports them, so a step adds to them instead
      // of setting them.
      moved().rx += s.rxAdd;
      moved().tx += s.txAdd;
      probeErr = s.probeOK ? base::Error() : kProbeFailed;
      // probes runs on through all scenarios, and the difference isolates this one call.
      int before = probes;
      // The second argument is one second old at each step, so a stale verdict cannot come from
      // its age and has to rest on the probes and the handle's counters.
      EXPECT_EQ(staleWith(*h, now - 1s, ops), s.wantStale);
      EXPECT_EQ(probes - before, s.wantProbed ? 1 : 0);
      EXPECT_EQ(h->healthFailures, s.wantFailures);
      EXPECT_EQ(h->unansweredTrafficChecks, s.wantUnanswered);
    }
    for (const std::string& line : sc.wantLogged) EXPECT_TRUE(logged(line)) << line;
  }
}

TEST_F(healthTest, UnprobedDeviceIsStaleOnlyPastTheHandshakeAge) {
  tunnelHandlePtr h = handle(kind::unprobedDevice);
  // The age is taken from the argument, not from the fake: the device's own handshake is 200 s old
  // here, yet the verdict is not stale. The limit itself still passes, so 180 s is fine and 181 s
  // is not.
  EXPECT_FALSE(staleWith(*h, t0() - 180s, ops));
  EXPECT_FALSE(logged("tunnel stale"));
  EXPECT_TRUE(staleWith(*h, t0() - 181s, ops));
  EXPECT_TRUE(
      logged("tunnel stale; attempt=4242-1 connection=Node · AmneziaWG 2.0 "
             "reason=handshake_age age=3m1s limit=3m0s config_fp=aaaaaaaaaaaa "
             "identity_fp=bbbbbbbbbbbb"));
  EXPECT_EQ(probes, 0);
  EXPECT_TRUE(triggered.empty());
  // Judging by age leaves the probe schedule untouched: the time of the last check stays unset.
  EXPECT_EQ(h->lastHealthCheck, sysClock::time_point{});
}

// The rows also fix which failure is reported. With a proxy port the proxy is opened and probed
// before the device's handshake counts; without one a device is triggered first. The bridge's
// counts matter only once a handshake exists, as the last row shows.
TEST_F(healthTest, Readiness) {
  struct row {
    const char* name;
    kind k;
    int64_t proxyPort;
    // Goes into the message texts; when it is empty they say "VPN" instead.
    std::string protocol;
    // True keeps the handshake from handle(), 200 s before the clock's now, so readiness accepts
    // one that is past the 180 s staleness limit.
    bool handshake;
    base::Error socks, probe, trigger;
    std::string want;                   // empty: ready
    // No value means no bridge at all, which is ready on a handshake alone. relayCounts{} is a
    // bridge that carried nothing, which is not.
    std::optional<relayCounts> bridge;  // what a bridge in front of the device carried
  };
  const base::Error boom = base::newError("boom");
  const row rows[] = {
      {"proxy and direct transport", kind::direct, 1080, "", false, {}, {}, {}, ""},
      {"proxy that cannot be opened",
       kind::direct,
       1080,
       "",
       false,
       boom,
       {},
       {},
       "не удалось открыть локальный VPN-прокси: boom"},
      {"probe through the proxy fails",
       kind::direct,
       1080,
       "",
       false,
       {},
       boom,
       {},
       "проверочный трафик через VPN не прошёл: boom"},
      {"proxy before a device without handshake",
       kind::unprobedDevice,
       1080,
       "AmneziaWG",
       false,
       {},
       {},
       {},
       "handshake AmneziaWG не получен"},
      {"proxy before a device with handshake",
       kind::unprobedDevice,
       1080,
       "AmneziaWG",
       true,
       {},
       {},
       {},
       ""},
      {"direct transport over its own adapter", kind::direct, 0, "", false, {}, {}, {}, ""},
      {"direct transport whose probe fails",
       kind::direct,
       0,
       "",
       false,
       {},
       boom,
       {},
       "проверочный трафик Direct-TUN не прошёл: boom"},
      {"device whose trigger fails",
       kind::unprobedDevice,
       0,
       "",
       true,
       {},
       {},
       boom,
       "не удалось запустить handshake VPN: boom"},
      {"device without handshake yet",
       kind::unprobedDevice,
       0,
       "",
       false,
       {},
       {},
       {},
       "handshake VPN не получен"},
      {"device with handshake", kind::unprobedDevice, 0, "AmneziaWG", true, {}, {}, {}, ""},
      // A handshake alone does not show that the device's own datagrams
      // crossed the bridge: another local program may have owned it.
      {"device with handshake behind a bridge that carried nothing",
       kind::unprobedDevice,
       0,
       "Reality",
       true,
       {},
       {},
       {},
       "канал Reality не передал трафик устройства: к серверу 0, к устройству 0, отброшено "
       "чужих 3",
       relayCounts{0, 0, 3}},
      {"device with handshake behind a bridge that only sent",
       kind::unprobedDevice,
       0,
       "Reality",
       true,
       {},
       {},
       {},
       "канал Reality не передал трафик устройства: к серверу 4, к устройству 0, отброшено "
       "чужих 0",
       relayCounts{4, 0, 0}},
      {"device with handshake behind a bridge that carried both ways",
       kind::unprobedDevice,
       0,
       "Reality",
       true,
       {},
       {},
       {},
       "",
       relayCounts{4, 2, 1}},
      {"proxy before a device with handshake behind a bridge that carried nothing",
       kind::unprobedDevice,
       1080,
       "Reality",
       true,
       {},
       {},
       {},
       "канал Reality не передал трафик устройства: к серверу 0, к устройству 0, отброшено "
       "чужих 0",
       relayCounts{}},
      {"proxy before a device with handshake behind a bridge that carried both ways",
       kind::unprobedDevice,
       1080,
       "Reality",
       true,
       {},
       {},
       {},
       "",
       relayCounts{1, 1, 0}},
      {"device without handshake behind a bridge that carried",
       kind::unprobedDevice,
       0,
       "Reality",
       false,
       {},
       {},
       {},
       "handshake Reality не получен",
       relayCounts{1, 1, 0}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    direct.reset();
    device.reset();
    // The fixture outlives the rows, so what the previous row recorded has to go before the exact
    // comparisons below.
    proxies.clear();
    triggered.clear();
    probes = 0;
    tunnelHandlePtr h = handle(r.k);
    h->router.healthProxyPort = r.proxyPort;
    h->nativeProtocol = r.protocol;
    // Set for direct transports too, where it must go unused: triggered is expected to stay empty
    // for them.
    h->native.probeIP = *base::ipAddress::parse("10.8.0.1");
    if (r.bridge) h->bridge.relay = std::make_shared<fakeRelay>(*r.bridge);
    if (device && !r.handshake) device->c.handshake = {};
    // Assigned in each row, so an empty error also clears the failure scripted by the row before.
    socksErr = r.socks;
    probeErr = r.probe;
    triggerErr = r.trigger;
    base::Error err = readinessErrorWith(*h, ops);
    EXPECT_EQ(err.message(), r.want);
    if (r.probe) {
      // The message gains a prefix, but the probe's own error must remain reachable through the
      // wrapping.
      EXPECT_TRUE(base::is(err, r.probe));
    }
    EXPECT_EQ(proxies, r.proxyPort ? std::vector<std::string>{"127.0.0.1:1080"}
                                   : std::vector<std::string>{});
    // A proxy takes the trigger's place, so the packet is expected only for a device without a
    // proxy port.
    bool native = r.proxyPort == 0 && r.k != kind::direct;
    EXPECT_EQ(triggered,
              native ? std::vector<std::string>{"10.8.0.1"} : std::vector<std::string>{});
  }
}

TEST(HandshakeTrigger, RefusesWhatIsNoIPv4Address) {
  for (const char* text : {"fd00::1", "::", "0.0.0.0", ""}) {
    auto a = base::ipAddress::parse(text);
    // Text that does not parse becomes a default-constructed address, so the refusal covers an
    // unset address as well as IPv6 and unspecified ones.
    EXPECT_EQ(triggerNativeTunnelHandshake(a ? *a : base::ipAddress()).message(),
              "нет IPv4-маршрута для проверочного пакета")
        << text;
  }
}

TEST(HealthSchedule, IntervalsByConsecutiveFailures) {
  // A negative count behaves like zero, and from three failures on the interval stays at 60 s.
  const std::pair<int64_t, std::chrono::nanoseconds> rows[] = {{-3, 5s}, {0, 5s},  {1, 15s},
                                                               {2, 30s}, {3, 60s}, {40, 60s}};
  for (auto [failures, want] : rows) EXPECT_EQ(activeHealthInterval(failures), want) << failures;
}

}  // namespace
}  // namespace healthtest
