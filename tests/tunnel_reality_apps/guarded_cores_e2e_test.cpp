// The cores over the user-space stack end to end behind a real scoped
// transition guard, brought up by the bring-up dispatch as the worker does:
// the candidate's SOCKS server is attached to the guard's relay, a
// connection through the relay reaches who-am-i from the tunnel's address,
// and teardown and close give the host back in two steps.
#include "tests/leak_guard/guarded_candidate.h"
#include "tests/tunnel_reality_apps/reality_apps_host.h"

namespace realityapps {
namespace {

using namespace tessaline;

class GuardedCoresEndToEnd : public realityAppsHostTest {
 protected:
  void check(const workerConfig& cfg, const std::string& protocol) {
    guardtest::checkCandidateBehindGuard(
        {run_, cfg, protocol, kVPNSource, [this] { return hostNow(); },
         [this](const tb::snapshot::Lines& l) { expectHostIs(l); }});
  }
};

TEST_F(GuardedCoresEndToEnd, AmneziaWGCandidateThroughTheRelay) {
  startAWGNode();
  if (HasFatalFailure()) return;
  check(awgCandidate(), "AmneziaWG");
}

TEST_F(GuardedCoresEndToEnd, RealityCandidateThroughTheRelay) {
  startNodes();
  if (HasFatalFailure()) return;
  check(candidate(), "Reality");
  EXPECT_TRUE(realityNode_->waitFor("authenticated"));
}

}  // namespace
}  // namespace realityapps
