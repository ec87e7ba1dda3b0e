#include <gtest/gtest.h>

#include "loop_fixture.h"

namespace looptest {
namespace {

TEST(LoopDefaults, GuardNeedFollowsKillSwitchRulesAndMode) {
  struct row {
    const char* name;
    bool killSwitch;
    const char* mode;
    std::vector<std::string> domains, apps;
    bool needs;
  };
  const row rows[] = {
      {"kill switch off", false, "exclude_domains", {"example.com"}, {}, false},
      {"only domains, no lists", true, "only_domains", {}, {}, false},
      {"any other mode", true, "exclude_domains", {}, {}, true},
      {"mode not exactly only_domains", true, "Only_Domains", {}, {}, true},
      {"a domain", true, "only_domains", {"example.com"}, {}, true},
      {"an application", true, "only_domains", {}, {"app.exe"}, true},
      {"unparsable list given", true, "only_domains", {"*.bad..name"}, {}, true},
  };
  auto ops = defaultWorkerLoopOps();
  for (const auto& r : rows) {
    workerConfig c;
    c.KillSwitch = r.killSwitch;
    c.TrafficMode = r.mode;
    c.TrafficDomains = r.domains;
    c.TrafficApplications = r.apps;
    EXPECT_EQ(ops.guard.needsGuard(c), r.needs) << r.name;
  }
}

class LoopDefaultsRun : public loopTest {};

// The default bring-up is the real dispatch: a candidate it must refuse is
// refused before anything changes, so the sweep goes on to the next one and
// the worker ends with a plain error, not an unfinished clean-up. What this
// build cannot do yet (the guard) fails closed.
TEST_F(LoopDefaultsRun, DefaultBringUpRefusesBeforeAnyChangeAndMissingGuardFailsClosed) {
  auto ops = defaultWorkerLoopOps();
  auto up = ops.tunnel.bringUp("run", nullptr, candidate("A"));
  ASSERT_FALSE(up.ok());
  EXPECT_FALSE(base::is(up.error(), errTunnelCleanupIncomplete));
  EXPECT_EQ(up.error().message(), "сервер не разрешает полный IPv4-туннель");

  workerConfig named = candidate("A");
  named.AmneziaWGEndpoint = "vpn.example:51820";
  up = ops.tunnel.bringUp("run", nullptr, named);
  ASSERT_FALSE(up.ok());
  EXPECT_EQ(up.error().message(),
            "VPN endpoint must be pinned to one IPv4 address before changing routes");

  auto guard = ops.guard.start("run", candidate("A"));
  ASSERT_FALSE(guard.ok());
  EXPECT_EQ(ops.guard.close(nullptr), base::Error());

  // Through the phase: every candidate refused, the worker ends "error: ".
  auto o = this->ops();
  o.tunnel.bringUp = ops.tunnel.bringUp;
  runPhaseWith(o, received({"A", "B"}, 2));
  EXPECT_EQ(lastStatus().rfind("error: ", 0), 0u) << dump();
  EXPECT_NE(lastStatus().find("сервер не разрешает полный IPv4-туннель"), std::string::npos)
      << dump();
  EXPECT_EQ(statuses.size(), 1u) << dump();
  EXPECT_FALSE(mutexHeld);
}

}  // namespace
}  // namespace looptest
