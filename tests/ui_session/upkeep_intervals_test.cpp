// The upkeep's intervals and the session watch's coordinator: one lease per
// upkeep and token, and only the active lease's outcome counts.
#include <gtest/gtest.h>

#include <chrono>

#include "vpn/client/cmd/tessaline/ui/upkeep_windows.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The base doubles with each failure up to max, and a seventh of that centre is the jitter j. For
// {15s, 4} the centre is 240 s and j about 34.3 s, so results run from about 205.7 to 274.3 s.
TEST(JitteredInterval, StaysWithinASeventhOfTheDoubledBase) {
  struct row {
    nanoseconds base;
    int32_t failures;
    nanoseconds max;
    nanoseconds centre;
  };
  // {60s, 4} would reach 960 s and is cut to 600 s, -3 failures count as none, and a seventh of
  // 6ns rounds down to zero.
  const row rows[] = {
      {60s, 0, 600s, 60s},  {60s, 1, 600s, 120s}, {60s, 3, 600s, 480s},
      {60s, 4, 600s, 600s}, {60s, 9, 600s, 600s}, {15s, 1, 600s, 30s},
      {15s, 4, 600s, 240s}, {15s, -3, 600s, 15s}, {6ns, 0, 600s, 6ns},
  };
  for (const row& r : rows) {
    nanoseconds j = r.centre / 7;
    // Returns a fixed value whatever range is asked for, so both ends of the interval can be hit
    // exactly.
    auto draw = [](int64_t value) { return [value](int64_t) { return value; }; };
    EXPECT_EQ(jitteredClientIntervalWith(r.base, r.failures, r.max, draw(0)), r.centre - j)
        << r.failures;
    EXPECT_EQ(jitteredClientIntervalWith(r.base, r.failures, r.max, draw(2 * j.count())),
              r.centre + j)
        << r.failures;
    // Stays -1 if the draw is not called, which is what a jitter of zero requires.
    int64_t asked = -1;
    jitteredClientIntervalWith(r.base, r.failures, r.max, [&](int64_t n) { return asked = n; });
    EXPECT_EQ(asked, j.count() ? 2 * j.count() : -1);
  }
  for (int i = 0; i < 200; ++i) {
    nanoseconds d = jitteredClientInterval(60s, 0, 600s);
    EXPECT_GE(d, nanoseconds(60s) - nanoseconds(60s) / 7);
    EXPECT_LE(d, nanoseconds(60s) + nanoseconds(60s) / 7);
  }
}

TEST(AccountWatchCoordinator, OneLeasePerStopAndTokenAndOnlyTheActiveOneCompletes) {
  accountSessionWatchCoordinator watch;
  stopSignal upkeep = newStopSignal(), next = newStopSignal();

  // Without a stop signal or a token there is no lease, and the refusal uses up no generation.
  EXPECT_FALSE(beginAccountWatch(watch, {}, "t").second);
  EXPECT_FALSE(beginAccountWatch(watch, upkeep, "").second);
  EXPECT_EQ(watch.generation, 0u);

  auto [first, started] = beginAccountWatch(watch, upkeep, "t");
  ASSERT_TRUE(started);
  EXPECT_EQ(first.generation, 1u);
  EXPECT_FALSE(beginAccountWatch(watch, upkeep, "t").second);

  // Another token or another upkeep takes over; the first lease is stale.
  auto [second, again] = beginAccountWatch(watch, upkeep, "u");
  ASSERT_TRUE(again);
  EXPECT_FALSE(completeAccountWatch(watch, first));
  auto [third, other] = beginAccountWatch(watch, next, "u");
  ASSERT_TRUE(other);
  EXPECT_FALSE(completeAccountWatch(watch, second));
  // Completing the active lease frees the slot: the same lease cannot complete twice, but the same
  // upkeep and token may begin again below.
  EXPECT_TRUE(completeAccountWatch(watch, third));
  EXPECT_FALSE(watch.hasActive);
  EXPECT_FALSE(completeAccountWatch(watch, third));

  // A reset makes a running lease stale and moves the generation on.
  auto [fourth, ok] = beginAccountWatch(watch, next, "u");
  ASSERT_TRUE(ok);
  resetAccountWatch(watch);
  EXPECT_EQ(watch.generation, fourth.generation + 1);
  EXPECT_FALSE(watch.hasActive);
  EXPECT_FALSE(completeAccountWatch(watch, fourth));
  closeAndClear(upkeep);
  closeAndClear(next);
}

}  // namespace
}  // namespace tessaline
