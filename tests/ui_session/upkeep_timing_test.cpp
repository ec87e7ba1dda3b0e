// The upkeep over time: the minute refresh with its jitter and back-off and
// the long-poll watch, on a clock the test moves on, against the testbed's
// account service.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "tests/ui_session/manual_clock.h"
#include "tests/ui_session/session_world.h"
#include "vpn/client/cmd/tessaline/ui/status_windows.h"
#include "vpn/client/cmd/tessaline/ui/upkeep_windows.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;
using std::chrono::duration_cast;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using testing::manualUpkeepClock;
using testing::settle;
using testing::signedInClient;

class UpkeepTiming : public testing::signedInTest {
 protected:
  // Moves the clock to the next timer (or to the end), lets every result
  // that this started come back, and notes when a refresh began.
  void runUntil(nanoseconds end) {
    while (clock_.elapsed() < end) {
      auto due = clock_.nextDue();
      nanoseconds to = due ? std::min(end, due->time_since_epoch()) : end;
      uint64_t before = ui().serverRefreshGeneration;
      clock_.advance(to - clock_.elapsed());
      if (ui().serverRefreshGeneration != before) refreshedAt_.push_back(clock_.elapsed());
      ASSERT_TRUE(settle([&] { return !ui().serverRefreshBusy; }));
    }
  }

  std::vector<nanoseconds> gaps() const {
    std::vector<nanoseconds> out;
    for (size_t i = 1; i < refreshedAt_.size(); ++i) {
      out.push_back(refreshedAt_[i] - refreshedAt_[i - 1]);
    }
    return out;
  }

  manualUpkeepClock clock_;
  std::vector<nanoseconds> refreshedAt_;
};

TEST_F(UpkeepTiming, IdleThreeMinutesRefreshesAboutEveryMinuteWithOneWatch) {
  testbed::accountSessionDriver driver(service());
  startAutoRefresh(ui());
  ASSERT_TRUE(driver.waitForPendingWatches(1, 20s));
  runUntil(180s);

  EXPECT_GE(refreshedAt_.size(), 2u);
  EXPECT_LE(refreshedAt_.size(), 4u);
  EXPECT_GE(refreshedAt_.front(), 51s);
  EXPECT_LE(refreshedAt_.front(), 69s);
  for (nanoseconds gap : gaps()) {
    EXPECT_GE(gap, 51s);
    EXPECT_LE(gap, 69s);
  }
  EXPECT_TRUE(driver.waitForRefreshes(refreshedAt_.size(), 5s));
  EXPECT_EQ(driver.refreshes(), refreshedAt_.size());
  EXPECT_EQ(driver.watchesStarted(), 1u);
  EXPECT_EQ(driver.pendingWatches(), 1u);
  EXPECT_EQ(ui().metadataRefreshFailures.load(), 0);
  EXPECT_TRUE(signedIn(ui()));
}

TEST_F(UpkeepTiming, FailedRefreshesStretchTheGapsWithoutLoggingOut) {
  testbed::accountSessionDriver driver(service());
  driver.refuseRefresh(3);
  startAutoRefresh(ui());
  // The timer sets its next interval as a refresh starts, so each failure
  // counts for the interval after the next: 60, 60, 120, 240 s, then the
  // fourth refresh succeeds and the count goes back to zero.
  runUntil(60s + 60s + 120s + 240s + 100s);
  std::vector<nanoseconds> g = gaps();
  ASSERT_GE(g.size(), 3u);
  const nanoseconds centres[] = {60s, 120s, 240s};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_GE(g[i], centres[i] - centres[i] / 7) << i;
    EXPECT_LE(g[i], centres[i] + centres[i] / 7) << i;
  }
  EXPECT_GE(refreshedAt_.size(), 4u);
  EXPECT_EQ(ui().metadataRefreshFailures.load(), 0);
  EXPECT_FALSE(ui().accountLogoutInProgress);
  EXPECT_TRUE(signedIn(ui()));
  EXPECT_EQ(ui().servers.size(), 2u);
}

TEST_F(UpkeepTiming, AWatchTheServiceReleasesIsRenewedOnceWithinASecond) {
  testbed::accountSessionDriver driver(service());
  startAutoRefresh(ui());
  ASSERT_TRUE(driver.waitForPendingWatches(1, 20s));
  // A second call for the same upkeep and token starts nothing.
  watchAccountSessionAsync(ui(), ui().refreshStop);
  clock_.advance(20s);
  driver.releaseWatches();
  ASSERT_TRUE(settle([&] { return !ui().accountWatch.hasActive; }));
  EXPECT_EQ(ui().accountCheckFailures.load(), 0);
  clock_.advance(1s);
  ASSERT_TRUE(driver.waitForWatchesStarted(2, 20s));
  ASSERT_TRUE(driver.waitForPendingWatches(1, 20s));
  EXPECT_TRUE(ui().accountWatch.hasActive);
  EXPECT_EQ(driver.watchesStarted(), 2u);
  EXPECT_EQ(driver.pendingWatches(), 1u);
}

TEST_F(UpkeepTiming, AWatchAnsweredAtOnceBacksOffInsteadOfPollingFourTimesASecond) {
  testbed::accountSessionDriver driver(service());
  driver.answerWatchAtOnce(true);
  startAutoRefresh(ui());
  ASSERT_TRUE(settle([&] { return ui().accountCheckFailures.load() == 1; }));
  EXPECT_FALSE(ui().accountWatch.hasActive);
  // Not after 250 ms: the next watch waits for the back-off of one failure.
  clock_.advance(1s);
  EXPECT_EQ(driver.watchesStarted(), 1u);
  // To the back-off's time and no further: a clock moving on while the
  // second watch runs would make its answer at once look like a quiet end.
  auto backOff = clock_.nextDue();
  ASSERT_TRUE(backOff);
  EXPECT_LE(*backOff - clock_.now(), 34s);
  clock_.advance(*backOff - clock_.now());
  ASSERT_TRUE(driver.waitForWatchesStarted(2, 20s));
  ASSERT_TRUE(settle([&] { return ui().accountCheckFailures.load() == 2; }));
  clock_.advance(20s);
  EXPECT_EQ(driver.watchesStarted(), 2u);
  // A watch that waits again resets the count and comes back after 250 ms.
  driver.answerWatchAtOnce(false);
  clock_.advance(50s);
  ASSERT_TRUE(driver.waitForWatchesStarted(3, 20s));
  ASSERT_TRUE(driver.waitForPendingWatches(1, 20s));
  clock_.advance(10s);
  driver.releaseWatches();
  ASSERT_TRUE(settle([&] { return ui().accountCheckFailures.load() == 0; }));
  clock_.advance(300ms);
  EXPECT_TRUE(driver.waitForWatchesStarted(4, 20s));
}

TEST_F(UpkeepTiming, StoppingTheUpkeepEndsTheWatchAndEveryTimer) {
  testbed::accountSessionDriver driver(service());
  startAutoRefresh(ui());
  ASSERT_TRUE(driver.waitForPendingWatches(1, 20s));
  EXPECT_EQ(clock_.armed(), 1u);
  stopAutoRefresh(ui());
  EXPECT_EQ(clock_.armed(), 0u);
  // The cancelled watch comes back and starts nothing new.
  ASSERT_TRUE(waitForBackgroundTasks(20s));
  ASSERT_TRUE(settle([&] { return !ui().accountWatch.hasActive; }));
  clock_.advance(700s);
  EXPECT_EQ(driver.watchesStarted(), 1u);
  EXPECT_EQ(driver.refreshes(), 0u);
}

}  // namespace
}  // namespace tessaline
