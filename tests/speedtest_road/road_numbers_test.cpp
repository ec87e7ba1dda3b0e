// Real numbers on each road: the node paces both directions at a rate R, the
// worker measures through its tunnel, and the result must lie between 0.75 R
// (or 0.75 of what the node saw cross, when a loaded machine cannot keep R)
// and what the pacer lets through, match the node's own byte counts, show in the tunnel's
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
// The readiness probe of a road with a loopback port goes through it to a
// TLS server of the test CA: tick, readiness poll and limit.
constexpr char kProbedSchedule[] = "250,250,10000";

struct road {
  const char* name;
  std::string transport;
  bool killSwitch;
  // Only the listed names take the tunnel: the diagnostics address is none
  // of them, and the test must still go through the tunnel's own port.
  bool onlyDomains;
  bool probed;
  speedForm form;
  std::string path;
  std::string tunnelSide;
};

void PrintTo(const road& r, std::ostream* os) {
  *os << r.name;
}

class SpeedRoad : public speedRoadFixture, public ::testing::WithParamInterface<road> {
 protected:
  bool killSwitch() const override { return GetParam().killSwitch; }
  std::string settingsJSON() const override {
    if (!GetParam().onlyDomains) return speedRoadFixture::settingsJSON();
    return R"({"kill_switch": false, "traffic_mode": "only_domains",)"
           R"( "only_traffic_domains": ["site.test"]})";
  }
  speedForm form() const override { return GetParam().form; }

  serverConfig serverOfRoad() {
    const std::string& t = GetParam().transport;
    if (t == "reality_direct") return realityServer("reality");
    if (t == "hysteria2") return hysteriaServer("hysteria");
    return node(0, "node");
  }
};

TEST_P(SpeedRoad, MeasuresWhatCrossedTheTunnel) {
  const road& r = GetParam();
  if (r.probed) healthTargetAndSchedule(kProbedSchedule);
  if (HasFatalFailure()) return;
  calibrate();
  if (HasFatalFailure()) return;
  const serverConfig s = serverOfRoad();
  if (HasFailure()) return;
  auto t = connectWith(r.transport, s);
  ASSERT_TRUE(t);
  expectRealNumbers(measureThrough(*t), r.path, r.tunnelSide);
}

std::string nameOf(const ::testing::TestParamInfo<road>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    Short, SpeedRoad,
    ::testing::Values(road{"native_kill_switch_off", "amneziawg", false, false, false, kShortForm,
                           "native_wintun", kTunnelAddress},
                      road{"user_space_stack_behind_the_guard", "amneziawg", true, false, true,
                           kShortForm, "userspace_netstack", kTunnelAddress},
                      road{"only_domains", "amneziawg", false, true, true, kShortForm,
                           "userspace_netstack", kTunnelAddress},
                      road{"reality_bridge", "reality_direct", false, false, false,
                           kSlowRoadShortForm, "native_wintun", kTunnelAddress},
                      road{"hysteria2", "hysteria2", false, false, true, kShortForm,
                           "direct_transport", kNodeDialSource}),
    nameOf);

// The worker's own plan on the two AmneziaWG roads: its memory stays flat
// while the bytes stream through.
INSTANTIATE_TEST_SUITE_P(Full, SpeedRoad,
                         ::testing::Values(road{"native_kill_switch_off", "amneziawg", false, false,
                                                false, kFullForm, "native_wintun", kTunnelAddress},
                                           road{"user_space_stack_behind_the_guard", "amneziawg",
                                                true, false, true, kFullForm, "userspace_netstack",
                                                kTunnelAddress}),
                         nameOf);

}  // namespace
}  // namespace tessaline::speedroad
