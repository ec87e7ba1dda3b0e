// The congestion window against an ACK clock of fixed round trip, with the
// time injected.
#include "platform/netstack/congestion.h"

#include <gtest/gtest.h>

#include <cmath>

namespace netstack::detail {
namespace {

using namespace std::chrono_literals;
constexpr size_t kMss = 1000;

// One window's worth of acknowledgements per round trip, two segments each.
struct AckClock {
  Congestion& cc;
  Congestion::Time now{};
  std::chrono::nanoseconds rtt;
  size_t maxGrowthPct = 0;  // the largest growth of one round trip, in percent
  void rounds(int n) {
    for (int i = 0; i < n; ++i) {
      size_t start = cc.cwnd, left = cc.cwnd;
      size_t acks = std::max<size_t>(left / (2 * kMss), 1);
      for (size_t a = 0; a < acks; ++a) {
        now += rtt / acks;
        size_t n = a + 1 == acks ? left : 2 * kMss;
        left -= n;
        cc.onAck(n, now, rtt);
      }
      maxGrowthPct = std::max(maxGrowthPct, (cc.cwnd - start) * 100 / start);
    }
  }
};

// A loss at `at` segments, then recovery ends with the reduced window in flight.
Congestion afterLoss(CongestionControl algo, size_t at = 100) {
  Congestion cc;
  cc.init(algo, kMss, at * kMss, SIZE_MAX);
  cc.ssthresh = at / 2 * kMss;  // out of slow start
  cc.onLoss(cc.cwnd);
  cc.cwnd = cc.ssthresh;
  cc.onRecoveryEnd(cc.ssthresh);
  return cc;
}

double segs(const Congestion& cc) {
  return double(cc.cwnd) / kMss;
}

TEST(Congestion, LossCutsTheWindowByTheAlgorithmsFactor) {
  struct Case {
    CongestionControl algo;
    double after;
  } cases[] = {{CongestionControl::cubic, 70}, {CongestionControl::newReno, 50}};
  for (const auto& c : cases) {
    auto cc = afterLoss(c.algo);
    EXPECT_DOUBLE_EQ(segs(cc), c.after);
    cc.onTimeout(cc.cwnd);
    EXPECT_EQ(cc.cwnd, kMss);
    EXPECT_EQ(cc.ssthresh,
              size_t(c.after * (c.algo == CongestionControl::cubic ? 0.7 : 0.5)) * kMss);
  }
}

TEST(Congestion, CubicClimbsBackToThePlateauThenProbesPastIt) {
  auto cc = afterLoss(CongestionControl::cubic);
  AckClock clock{cc, {}, 100ms};
  // K = cbrt(100 * 0.3 / 0.4) = 4.2 s: concave below it, convex past it.
  clock.rounds(21);
  EXPECT_GT(segs(cc), 90);
  EXPECT_LT(segs(cc), 100);
  clock.rounds(21);
  EXPECT_NEAR(segs(cc), 100, 3);
  clock.rounds(42);
  EXPECT_GT(segs(cc), 115);
  EXPECT_LE(clock.maxGrowthPct, 50u);

  // NewReno in the same time: one segment a round trip from half the window.
  auto reno = afterLoss(CongestionControl::newReno);
  AckClock renoClock{reno, {}, 100ms};
  renoClock.rounds(42);
  EXPECT_NEAR(segs(reno), 92, 3);
}

TEST(Congestion, CubicIsNeverSlowerThanRenoOnShortRoundTrips) {
  // At 1 ms the cubic curve barely moves in 100 round trips; the Reno-friendly
  // estimate must carry the window.
  auto cc = afterLoss(CongestionControl::cubic);
  AckClock clock{cc, {}, 1ms};
  clock.rounds(100);
  EXPECT_GT(segs(cc), 120);
}

TEST(Congestion, RepeatedLossBelowThePlateauLowersIt) {
  // Large enough a window that the cubic curve, not the Reno-friendly estimate, leads.
  auto cc = afterLoss(CongestionControl::cubic, 1000);
  AckClock clock{cc, {}, 100ms};
  clock.rounds(5);
  double w = segs(cc);
  ASSERT_LT(w, 900);
  cc.onLoss(cc.cwnd);
  cc.cwnd = cc.ssthresh;
  cc.onRecoveryEnd(cc.ssthresh);
  // Fast convergence: the new plateau is 0.85 of where the loss came, reached
  // after K = cbrt((0.85 - 0.7) w / 0.4).
  int k = int(std::cbrt(0.375 * w) * 10 + 0.5);
  clock.rounds(k);
  EXPECT_NEAR(segs(cc), 0.85 * w, 0.02 * w);
  EXPECT_LT(segs(cc), 0.9 * w);
}

TEST(Congestion, TimeoutRestartsSlowStartUpToTheThreshold) {
  auto cc = afterLoss(CongestionControl::cubic);
  cc.onTimeout(cc.cwnd);
  AckClock clock{cc, {}, 10ms};
  clock.rounds(3);  // doubling: 1, 2, 4, 8
  EXPECT_EQ(cc.cwnd, 8 * kMss);
  clock.rounds(10);
  EXPECT_GE(cc.cwnd, cc.ssthresh);
  EXPECT_LT(segs(cc), 60);
}

}  // namespace
}  // namespace netstack::detail
