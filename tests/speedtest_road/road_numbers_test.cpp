// Real numbers on each road: the node paces both directions at a rate R, the
// worker measures through its tunnel, and the result must lie within
// [0.75 R, 1.05 R], match the node's own byte counts, show in the tunnel's
// counters, come from the tunnel's side only and send nothing to the
// diagnostics address by the physical link.
#include "speed_road_fixture.h"

namespace tessaline::speedroad {
namespace {

// The tunnel address the AmneziaWG and WireGuard nodes let through, and the
// ISP's end of the link to the internet host, from where the Hysteria2 node
// dials.
constexpr char kTunnelAddress[] = "10.66.0.2";
constexpr char kNodeDialSource[] = "192.0.2.1";

class NativeSpeedRoad : public speedRoadFixture {};

TEST_F(NativeSpeedRoad, KillSwitchOffMeasuresThroughTheWintunDevice) {
  calibrate();
  if (HasFatalFailure()) return;
  auto t = connect(node(0, "node"));
  ASSERT_TRUE(t);
  speedOutcome o = measureThrough(*t);
  expectRealNumbers(o, "native_wintun", kTunnelAddress);
  // The worker's log names the test, its path and the limits it ran with.
  auto has = [this](const std::string& head) {
    for (const auto& line : logMessages())
      if (line.rfind(head, 0) == 0) return true;
    return false;
  };
  EXPECT_TRUE(has("speed test started; test_id=" + o.id +
                  " connection=node · AmneziaWG 2.0 path=native_wintun configured_mtu=1400 "
                  "target=selected_node download_limit_bytes=4000000 upload_limit_bytes=4000000"));
  EXPECT_TRUE(has("speed test finished; test_id=" + o.id +
                  " connection=node · AmneziaWG 2.0 path=native_wintun download_bytes=4000000 "));
}

class GuardedSpeedRoad : public speedRoadFixture {
 protected:
  bool killSwitch() const override { return true; }
};

TEST_F(GuardedSpeedRoad, UserSpaceStackBehindTheGuard) {
  healthTargetAndSchedule("250,250,10000");
  if (HasFatalFailure()) return;
  calibrate();
  if (HasFatalFailure()) return;
  auto t = connect(node(0, "node"));
  ASSERT_TRUE(t);
  expectRealNumbers(measureThrough(*t), "userspace_netstack", kTunnelAddress);
}

// Only the listed names take the tunnel: the diagnostics address is none of
// them, and the test must still go through the tunnel's own port.
class OnlyDomainsSpeedRoad : public speedRoadFixture {
 protected:
  std::string settingsJSON() const override {
    return R"({"kill_switch": false, "traffic_mode": "only_domains",)"
           R"( "only_traffic_domains": ["site.test"]})";
  }
};

TEST_F(OnlyDomainsSpeedRoad, TestStaysInTheTunnelThoughTheAddressIsNotListed) {
  healthTargetAndSchedule("250,250,10000");
  if (HasFatalFailure()) return;
  calibrate();
  if (HasFatalFailure()) return;
  auto t = connect(node(0, "node"));
  ASSERT_TRUE(t);
  expectRealNumbers(measureThrough(*t), "userspace_netstack", kTunnelAddress);
}

class RealitySpeedRoad : public speedRoadFixture {
 protected:
  speedForm form() const override { return kSlowRoadShortForm; }
};

TEST_F(RealitySpeedRoad, WireGuardOverTheBridgeOnItsOwnDevice) {
  calibrate();
  if (HasFatalFailure()) return;
  const serverConfig s = realityServer("reality");
  if (HasFailure()) return;
  auto t = connectWith("reality_direct", s);
  ASSERT_TRUE(t);
  expectRealNumbers(measureThrough(*t), "native_wintun", kTunnelAddress);
}

class HysteriaSpeedRoad : public speedRoadFixture {};

TEST_F(HysteriaSpeedRoad, ThroughTheProxyEnginesPort) {
  healthTargetAndSchedule("250,250,10000");
  if (HasFatalFailure()) return;
  calibrate();
  if (HasFatalFailure()) return;
  const serverConfig s = hysteriaServer("hysteria");
  if (HasFailure()) return;
  auto t = connectWith("hysteria2", s);
  ASSERT_TRUE(t);
  expectRealNumbers(measureThrough(*t), "direct_transport", kNodeDialSource);
}

// The worker's own plan (150 MB down, 30 MB up, 4 s phases) on the two
// AmneziaWG roads: its memory stays flat while the bytes stream through.
class NativeSpeedRoadFull : public NativeSpeedRoad {
 protected:
  speedForm form() const override { return kFullForm; }
};

TEST_F(NativeSpeedRoadFull, RealPlan) {
  calibrate();
  if (HasFatalFailure()) return;
  auto t = connect(node(0, "node"));
  ASSERT_TRUE(t);
  expectRealNumbers(measureThrough(*t), "native_wintun", kTunnelAddress);
}

class GuardedSpeedRoadFull : public GuardedSpeedRoad {
 protected:
  speedForm form() const override { return kFullForm; }
};

TEST_F(GuardedSpeedRoadFull, RealPlan) {
  healthTargetAndSchedule("250,250,10000");
  if (HasFatalFailure()) return;
  calibrate();
  if (HasFatalFailure()) return;
  auto t = connect(node(0, "node"));
  ASSERT_TRUE(t);
  expectRealNumbers(measureThrough(*t), "userspace_netstack", kTunnelAddress);
}

}  // namespace
}  // namespace tessaline::speedroad
