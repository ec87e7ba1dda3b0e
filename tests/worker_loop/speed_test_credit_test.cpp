// A running speed test and the health test: while the test's bytes arrive,
// the tick takes them as the transport's proof of life and does not ask the
// (starved) probe; once they stop, or the test is over, the probe decides.
#include <gtest/gtest.h>

#include "loop_fixture.h"
#include "vpn/client/cmd/tessaline/speedtest/speed_test_worker_windows.h"

namespace looptest {
namespace {

struct creditRow {
  const char* name;
  int64_t bytesPerTick;  // the tunnel's receive counter grows by this each tick
  bool rotatesDuringTheTest;
};

void PrintTo(const creditRow& r, std::ostream* os) {
  *os << r.name;
}

class SpeedTestHealthCredit : public loopTest, public ::testing::WithParamInterface<creditRow> {};

TEST_P(SpeedTestHealthCredit, ProbeIsCreditedOnlyWhileTheTestsBytesArrive) {
  const creditRow& r = GetParam();
  // Healthy at the first look, stale at every later one.
  staleTicks["A"] = {false, true, true, true, true, true, true, true, true, true};
  const int testEndsAtTick = 5;
  onWait = [this](int tick) {
    if (tick == 9) removeMarkerAt = now;
  };
  workerLoopOps o = ops();
  o.tunnel.stats = [this, &r](const tunnelHandlePtr&) {
    tunnelDiagnosticTelemetry t;
    t.valid = true;
    t.receivedBytes = r.bytesPerTick * waits;
    return t;
  };
  bool served = false;
  o.speedTest.serve = [this, &served](const tunnelHandlePtr& active,
                                      std::string_view token) -> workerSpeedTestRunPtr {
    if (served || token != "token") return nullptr;
    served = true;
    events.push_back("speed test started");
    auto run = std::make_shared<workerSpeedTestRun>();
    run->handle = active;
    run->before.valid = true;
    return run;
  };
  o.speedTest.collect = [this](const workerSpeedTestRunPtr&, const tunnelHandlePtr&) {
    if (waits < testEndsAtTick) return false;
    events.push_back("speed test collected");
    return true;
  };
  workerConfig cfg = received({"A"});
  cfg.SpeedTestToken = "token";
  runPhaseWith(std::move(o), cfg);

  const size_t started = indexOf("speed test started");
  const size_t collected = indexOf("speed test collected");
  const size_t rotated = indexOf("status reconnecting: " + label("A"));
  ASSERT_LT(started, events.size()) << dump();
  ASSERT_LT(collected, events.size()) << dump();
  ASSERT_LT(rotated, events.size()) << "the probe decides once the test is over\n" << dump();
  EXPECT_EQ(rotated < collected, r.rotatesDuringTheTest) << dump();
  EXPECT_GT(rotated, started) << dump();
}

INSTANTIATE_TEST_SUITE_P(Rows, SpeedTestHealthCredit,
                         ::testing::Values(creditRow{"bytes arrive", 250000, false},
                                           creditRow{"nothing arrives", 0, true}),
                         [](const auto& info) {
                           std::string n = info.param.name;
                           for (char& c : n)
                             if (c == ' ') c = '_';
                           return n;
                         });

}  // namespace
}  // namespace looptest
