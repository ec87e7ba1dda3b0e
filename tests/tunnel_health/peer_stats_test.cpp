// The device's text interface read into counters.
#include <gtest/gtest.h>

#include <limits>

#include "health_fakes.h"
#include "vpn/client/cmd/tessaline/tunnel/peer_stats_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_health_windows.h"

namespace healthtest {
namespace {

// Checks how the device's key=value text becomes telemetry, first by feeding literal text to
// parsePeerStats and then through peerStats and stats on a handle. Byte counters beyond the int64
// range are clamped to its limits and malformed ones read as zero. Whether the result is valid
// depends on a byte-counter line being present, not on its number parsing.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

sysClock::time_point unix(int64_t s) {
  return sysClock::time_point(std::chrono::seconds(s));
}

// The handshake follows stricter rules than the byte counters. Zero leaves it unset, -4 does not
// replace the earlier 1700000000, and a number out of range is dropped instead of clamped.
TEST(PeerStats, ParsesTheDeviceText) {
  struct row {
    const char* text;
    int64_t rx, tx;
    sysClock::time_point handshake;
    bool valid;
  };
  const row rows[] = {
      {"public_key=ab\nrx_bytes=10\ntx_bytes=20\nlast_handshake_time_sec=1700000000\n", 10, 20,
       unix(1700000000), true},
      {"last_handshake_time_sec=1700000000\nprotocol_version=1\n", 0, 0, unix(1700000000), false},
      {"rx_bytes=5\nlast_handshake_time_sec=0\n", 5, 0, {}, true},
      {"last_handshake_time_sec=1700000000\nlast_handshake_time_sec=-4\n", 0, 0, unix(1700000000),
       false},
      // Several peers: the last line of a key wins, nothing is summed.
      {"rx_bytes=1\ntx_bytes=2\nrx_bytes=30\ntx_bytes=40\n", 30, 40, {}, true},
      {"tx_bytes=abc\n", 0, 0, {}, true},
      {"rx_bytes=99999999999999999999\ntx_bytes=-99999999999999999999\n", kMax, kMin, {}, true},
      {"rx_bytes=9223372036854775807\ntx_bytes=-9223372036854775808\n", kMax, kMin, {}, true},
      {"rx_bytes=+7\ntx_bytes=-3\n", 7, -3, {}, true},
      // Nothing is trimmed: a blank before the key hides it, one in the value
      // or a carriage return spoils the number.
      {" rx_bytes=5\ntx_bytes= 6\n", 0, 0, {}, true},
      {"rx_bytes=5\r\n", 0, 0, {}, true},
      {"rx_bytes=1=2\n", 0, 0, {}, true},
      {"last_handshake_time_sec=99999999999999999999\nrx_bytes=1", 1, 0, {}, true},
      {"no equals sign\n\n", 0, 0, {}, false},
      {"", 0, 0, {}, false},
  };
  for (const row& r : rows) {
    tunnelDiagnosticTelemetry t = parsePeerStats(r.text);
    EXPECT_EQ(t.receivedBytes, r.rx) << r.text;
    EXPECT_EQ(t.sentBytes, r.tx) << r.text;
    EXPECT_EQ(t.lastHandshake, r.handshake) << r.text;
    EXPECT_EQ(t.valid, r.valid) << r.text;
  }
}

// Stands for a device that cannot be read: peerStats has to turn the error into telemetry that is
// not valid.
struct failingDevice : ipcTunnelDevice {
  void Close() override {}
  base::Result<std::string> IpcGet() override { return base::newError("closed"); }
};

TEST(PeerStats, CountersOfTheHandle) {
  EXPECT_FALSE(peerStats(nullptr).valid);
  failingDevice broken;
  EXPECT_FALSE(peerStats(&broken).valid);

  tunnelHandle h;
  // A new handle has neither a device nor a direct transport, and that too must give invalid
  // counters.
  EXPECT_FALSE(stats(h).valid);
  auto dev = std::make_shared<fakeDevice>();
  dev->c = {100, 200, unix(1700000000), true};
  h.native.dev = dev;
  tunnelDiagnosticTelemetry t = stats(h);
  EXPECT_EQ(t.receivedBytes, 100);
  EXPECT_EQ(t.sentBytes, 200);
  EXPECT_EQ(t.lastHandshake, unix(1700000000));
  EXPECT_TRUE(t.valid);
  // A direct transport's own counters, and never a handshake.
  auto direct = std::make_shared<fakeDirect>();
  direct->c = {7, 8, {}, true};
  // The device stays attached, so the handle now has both sources. The direct transport wins: 7
  // and 8 instead of 100 and 200, and the device's handshake does not leak through.
  h.direct.tunnel = direct;
  t = stats(h);
  EXPECT_EQ(t.receivedBytes, 7);
  EXPECT_EQ(t.sentBytes, 8);
  EXPECT_EQ(t.lastHandshake, sysClock::time_point{});
}

}  // namespace
}  // namespace healthtest
