// The classification words, the periodic line's pacing and the texts of
// both lines.
#include <gtest/gtest.h>

#include <regex>

#include "health_fakes.h"
#include "tests/netconfig/test_env.h"
#include "vpn/client/cmd/tessaline/common/closable.h"
#include "vpn/client/cmd/tessaline/tunnel/socks_diagnostics_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_telemetry_windows.h"

namespace healthtest {
namespace {

using namespace std::chrono_literals;

// The arguments run rx, tx, valid, hs, while the braces fill the struct with hs before valid. The
// default hs is the clock's epoch, which the checks below expect to be read as no handshake yet.
tunnelDiagnosticTelemetry snap(int64_t rx, int64_t tx, bool valid = true,
                               sysClock::time_point hs = {}) {
  return {rx, tx, hs, valid};
}

TEST(TransportTelemetry, IntervalClassification) {
  struct row {
    tunnelDiagnosticTelemetry previous, current;
    const char* want;
  };
  // An invalid snapshot on either side gives stats_unavailable whatever the counters say, and
  // either counter going down is a reset even while the other grows. A direction dominates when
  // the smaller delta is at most a quarter of the larger. Against 4000 the bound is 4000 / 4 =
  // 1000, so 500 is dominated, 1000 sits on the bound and still is, and 2000 makes the interval
  // bidirectional.
  const row rows[] = {
      {snap(0, 0, false), snap(10, 10), "stats_unavailable"},
      {snap(0, 0), snap(10, 10, false), "stats_unavailable"},
      {snap(1000, 1000), snap(999, 5000), "counter_reset"},
      {snap(1000, 1000), snap(5000, 999), "counter_reset"},
      {snap(1000, 1000), snap(1000, 1000), "idle"},
      {snap(1000, 1000), snap(1000, 5000), "uplink_only"},
      {snap(1000, 1000), snap(5000, 1000), "downlink_only"},
      {snap(1000, 1000), snap(1500, 5000), "uplink_dominant"},
      {snap(1000, 1000), snap(3000, 5000), "bidirectional"},
      {snap(1000, 1000), snap(5000, 2000), "downlink_dominant"},
      // Whole-number quarters: 7 / 4 = 1 reaches a delta of 1.
      {snap(0, 0), snap(1, 7), "uplink_dominant"},
      {snap(0, 0), snap(2, 7), "bidirectional"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(classifyTransportInterval(r.previous, r.current), r.want)
        << r.previous.receivedBytes << "/" << r.previous.sentBytes << " -> "
        << r.current.receivedBytes << "/" << r.current.sentBytes;
  }
}

TEST(TransportTelemetry, PhaseClassification) {
  const auto hs = t0();
  struct row {
    bool device;
    tunnelDiagnosticTelemetry baseline, current;
    bool failed;
    const char* want;
  };
  // With device true and no handshake time the word is about the handshake; once hs is set, or
  // with device false, the two deltas choose it. The failed flag separates rows with equal
  // counters: 500 both ways is bidirectional_ok or bidirectional_transport_tls_failed, and nothing
  // either way is idle or no_transport_traffic.
  const row rows[] = {
      {true, snap(0, 0, false), snap(0, 0), false, "stats_unavailable"},
      {true, snap(0, 0), snap(0, 500), true, "handshake_missing_outbound_only"},
      {true, snap(0, 0), snap(10, 500), true, "handshake_missing"},
      {true, snap(0, 0), snap(0, 0), false, "handshake_missing"},
      {true, snap(0, 0), snap(0, 500, true, hs), true, "outbound_only_no_return"},
      {false, snap(0, 0), snap(0, 500), true, "outbound_only_no_return"},
      {false, snap(0, 0), snap(500, 0), false, "return_only"},
      {false, snap(0, 0), snap(500, 500), true, "bidirectional_transport_tls_failed"},
      {false, snap(0, 0), snap(500, 500), false, "bidirectional_ok"},
      {true, snap(0, 0), snap(0, 0, true, hs), true, "handshake_without_probe_traffic"},
      {false, snap(0, 0), snap(0, 0), true, "no_transport_traffic"},
      {false, snap(0, 0), snap(0, 0), false, "idle"},
      // A counter that went down is no traffic.
      {false, snap(900, 900), snap(100, 100), false, "idle"},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    const row& r = rows[i];
    EXPECT_EQ(classifyTunnelTelemetry(r.device, r.baseline, r.current, r.failed), r.want)
        << "row " << i;
  }
}

TEST(TransportTelemetry, DeltasRatesAndHandshakeTexts) {
  EXPECT_EQ(nonnegativeCounterDelta(10, 25), 15);
  EXPECT_EQ(nonnegativeCounterDelta(25, 10), 0);
  EXPECT_EQ(nonnegativeCounterDelta(10, 10), 0);
  // The true difference is 2^63 + 1, which does not fit in int64_t. The result must stop at the
  // maximum, since a plain signed subtraction here would overflow, which is undefined behaviour.
  EXPECT_EQ(nonnegativeCounterDelta(std::numeric_limits<int64_t>::min(), 1),
            std::numeric_limits<int64_t>::max());
  // Bytes are turned into bits: 3 750 000 * 8 = 30 Mbit over 30 s is 1.0. The next row shows that
  // parts of a second count, 1 Mbit over 0.5 s being 2.0.
  EXPECT_DOUBLE_EQ(transportRateMbps(3'750'000, 30s), 1.0);
  EXPECT_DOUBLE_EQ(transportRateMbps(125'000, 500ms), 2.0);
  EXPECT_EQ(transportRateMbps(0, 30s), 0);
  EXPECT_EQ(transportRateMbps(-5, 30s), 0);

  using pair = std::pair<std::string, std::string>;
  EXPECT_EQ(diagnosticHandshakeAt({}, t0()), pair("none", "n/a"));
  // The moment is 09:58:54.6, and its text drops the fraction instead of rounding up to 55. The
  // age of 65.4 s is given in whole seconds.
  EXPECT_EQ(diagnosticHandshakeAt(t0() - 65s - 400ms, t0()), pair("2026-12-16T09:58:54Z", "1m5s"));
  // A handshake stamped later than now keeps its own time in the text, but its age stops at zero
  // instead of going negative.
  EXPECT_EQ(diagnosticHandshakeAt(t0() + 10s, t0()), pair("2026-12-16T10:00:10Z", "0s"));
}

// A proxy that is also a diagnostic source, which is what makes a handle count as
// userspace_netstack and fills the socks_ fields of the periodic line.
struct socksProxy : closable, awgSocksDiagnosticSource {
  base::Error Close() override { return {}; }
  awgSocksDiagnosticSnapshot DiagnosticSnapshot() override {
    // Ten different values, so that two counters swapped on their way into the log line would show
    // up.
    return {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  }
};
// Closable but no diagnostic source, so putting it in a handle must leave the reported path as it
// was.
struct plainProxy : closable {
  base::Error Close() override { return {}; }
};

TEST(TransportTelemetry, DiagnosticPath) {
  // One handle gathers its parts step by step and nothing is taken out again, so each check also
  // proves precedence: the direct tunnel wins over the native device, and a proxy with diagnostics
  // wins over both.
  tunnelHandle h;
  EXPECT_EQ(transportDiagnosticPath(h), "unavailable");
  h.native.dev = std::make_shared<fakeDevice>();
  EXPECT_EQ(transportDiagnosticPath(h), "native_wintun");
  h.router.appProxy = std::make_shared<plainProxy>();
  EXPECT_EQ(transportDiagnosticPath(h), "native_wintun");
  h.direct.tunnel = std::make_shared<fakeDirect>();
  EXPECT_EQ(transportDiagnosticPath(h), "direct_transport");
  h.router.appProxy = std::make_shared<socksProxy>();
  EXPECT_EQ(transportDiagnosticPath(h), "userspace_netstack");
}

class telemetryLog : public nctest::netconfigTest {
 protected:
  // Fills in the fields that identify a tunnel in both kinds of line. The protocol is not among
  // them, so a test that leaves nativeProtocol alone gets an empty protocol= field.
  static void name(tunnelHandle& h) {
    h.attemptID = "4242-2";
    h.connectionLabel = "Node · AmneziaWG 2.0";
    h.configFingerprint = "aaaaaaaaaaaa";
    h.identityFingerprint = "bbbbbbbbbbbb";
  }
  // Returns the logged lines in log order. The text may stand anywhere in a line, not just at its
  // start, so whatever precedes the message does not matter.
  std::vector<std::string> lines(const std::string& prefix) {
    std::vector<std::string> out;
    std::istringstream in(logText());
    for (std::string line; std::getline(in, line);) {
      if (line.find(prefix) != std::string::npos) out.push_back(line);
    }
    return out;
  }
};

TEST_F(telemetryLog, PeriodicLinesAreAtLeastThirtySecondsApart) {
  tunnelHandle h;
  name(h);
  h.native.dev = std::make_shared<fakeDevice>();
  h.nativeProtocol = "AmneziaWG";
  // A null handle must be tolerated, and it adds no line to the count checked further down.
  logPeriodicTransportTelemetry(nullptr, t0(), snap(0, 0));
  // The first call stores its snapshot and time and logs nothing.
  logPeriodicTransportTelemetry(&h, t0(), snap(100, 100));
  EXPECT_EQ(h.lastTransportTelemetryAt, t0());
  EXPECT_EQ(h.lastTransportTelemetry.receivedBytes, 100);
  EXPECT_TRUE(lines("transport interval").empty());
  // Every 2 s for 100 s, received bytes growing 125 000 per tick, the sent
  // counter dropping once after the first line.
  int64_t rx = 100, tx = 100;
  // Lines fall due at ticks 15, 30 and 45, that is at 30, 60 and 90 s. The last five ticks reach
  // only 10 s past the third line, so no fourth appears.
  for (int tick = 1; tick <= 50; ++tick) {
    rx += 125'000;
    // By tick 30 the sent counter has climbed from 50 back to 150, still below the 250 stored with
    // the first line at tick 15. That is why the second interval reads as a reset.
    tx = tick == 20 ? 50 : tx + 10;
    logPeriodicTransportTelemetry(&h, t0() + tick * 2s, snap(rx, tx));
  }
  auto got = lines("transport interval");
  // The deltas in the first line cover all 15 ticks, which holds only if calls that log nothing
  // leave the stored snapshot alone. The 150 bytes sent come to 40 bit/s and show as 0.000.
  ASSERT_EQ(got.size(), 3u);
  // 15 ticks of 125 000 bytes in 30 s: 0.500 Mbit/s.
  EXPECT_NE(got[0].find("transport interval; attempt=4242-2 connection=Node · AmneziaWG 2.0 "
                        "protocol=AmneziaWG path=native_wintun interval=30s "
                        "classification=downlink_dominant stats_available=true rx_total=1875100 "
                        "tx_total=250 rx_delta=1875000 tx_delta=150 download_mbps=0.500 "
                        "upload_mbps=0.000 handshake_at=none handshake_age=n/a "
                        "socks_available=false socks_connections=0 socks_handlers=0 "
                        "socks_dials=0 socks_tcp_relays=0 socks_udp_relays=0 "
                        "socks_dial_attempts=0 socks_dial_failures=0 socks_dial_timeouts=0 "
                        "socks_tcp_relay_starts=0 socks_udp_relay_starts=0 "
                        "config_fp=aaaaaaaaaaaa identity_fp=bbbbbbbbbbbb"),
            std::string::npos)
      << got[0];
  EXPECT_NE(got[1].find("interval=30s classification=counter_reset"), std::string::npos) << got[1];
  EXPECT_NE(got[1].find("tx_delta=0 "), std::string::npos) << got[1];
  EXPECT_NE(got[2].find("interval=30s"), std::string::npos) << got[2];
  // The stored time is that of the third line, not of the last call at 100 s. If silent calls
  // moved it, ticks 2 s apart would never add up to 30 s.
  EXPECT_EQ(h.lastTransportTelemetryAt, t0() + 90s);
}

TEST_F(telemetryLog, PeriodicLineNamesTheSocksCounters) {
  tunnelHandle h;
  name(h);
  h.native.dev = std::make_shared<fakeDevice>();
  h.router.appProxy = std::make_shared<socksProxy>();
  // Seeds the snapshot and time directly, so the very next call already has an interval to report.
  resetTransportTelemetry(h, t0(), snap(0, 0));
  // The interval is reported and used unrounded: 3 937 500 * 8 = 31.5 Mbit over 31.5 s is 1.000,
  // where dividing by 30 would give 1.050. The handshake is 1.5 s old and shows as 2s, so ages are
  // rounded to the nearest second.
  logPeriodicTransportTelemetry(&h, t0() + 31500ms, snap(3'937'500, 0, true, t0() + 30s));
  auto got = lines("transport interval");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].find("protocol= path=userspace_netstack interval=31.5s "
                        "classification=downlink_only"),
            std::string::npos)
      << got[0];
  EXPECT_NE(got[0].find("download_mbps=1.000 upload_mbps=0.000 "
                        "handshake_at=2026-12-16T10:00:30Z handshake_age=2s socks_available=true "
                        "socks_connections=1 socks_handlers=2 socks_dials=3 socks_tcp_relays=4 "
                        "socks_udp_relays=5 socks_dial_attempts=6 socks_dial_failures=7 "
                        "socks_dial_timeouts=8 socks_tcp_relay_starts=9 socks_udp_relay_starts=10"),
            std::string::npos)
      << got[0];
}

TEST_F(telemetryLog, PhaseLine) {
  tunnelHandle h;
  name(h);
  h.native.dev = std::make_shared<fakeDevice>();
  // Both totals start at 100, so rx_total=100 goes with rx_delta=0: the line gives the current
  // totals but classifies by growth since the baseline.
  logDiagnosticTelemetryAt(h, t0(), "readiness_failed", snap(100, 100), snap(100, 600), true);
  // The native device stays in the handle, yet with a direct tunnel beside it the missing
  // handshake no longer decides the word. The two calls that follow differ, apart from the phase,
  // only in the failed flag.
  h.direct.tunnel = std::make_shared<fakeDirect>();
  logDiagnosticTelemetryAt(h, t0(), "health_failed_1", snap(0, 0), snap(0, 0), true);
  logDiagnosticTelemetryAt(h, t0(), "readiness_ok", snap(0, 0), snap(0, 0), false);
  auto got = lines("tunnel telemetry");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[0].find("tunnel telemetry; attempt=4242-2 connection=Node · AmneziaWG 2.0 "
                        "phase=readiness_failed classification=handshake_missing_outbound_only "
                        "probe_failed=true stats_available=true rx_total=100 tx_total=600 "
                        "rx_delta=0 tx_delta=500 handshake_at=none handshake_age=n/a "
                        "config_fp=aaaaaaaaaaaa identity_fp=bbbbbbbbbbbb"),
            std::string::npos)
      << got[0];
  EXPECT_NE(got[1].find("phase=health_failed_1 classification=no_transport_traffic"),
            std::string::npos);
  EXPECT_NE(got[2].find("phase=readiness_ok classification=idle probe_failed=false"),
            std::string::npos);
}

}  // namespace
}  // namespace healthtest
