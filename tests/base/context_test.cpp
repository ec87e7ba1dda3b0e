#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace base {
namespace {

TEST(Context, BackgroundIsNeverDone) {
  auto bg = background();
  EXPECT_FALSE(bg->done());
  EXPECT_FALSE(bg->err());
  EXPECT_FALSE(bg->deadline());
  // Still a full wait: callers use waitFor as a stoppable sleep.
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(bg->waitFor(5ms));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 5ms);
}

TEST(Context, HugeTimeoutMeansNoDeadline) {
  auto [ctx, cancel] = withTimeout(background(), std::chrono::nanoseconds::max());
  EXPECT_FALSE(ctx->done());
  EXPECT_FALSE(ctx->deadline());
  cancel();
  EXPECT_EQ(ctx->err(), errCanceled());
}

TEST(Context, CancelPropagatesDownNotUp) {
  auto [parent, cancelParent] = withCancel(background());
  auto [child, cancelChild] = withCancel(parent);
  auto [grandchild, cancelGrand] = withCancel(child);
  auto [sibling, cancelSibling] = withCancel(parent);

  cancelChild();
  EXPECT_EQ(child->err(), errCanceled());
  EXPECT_EQ(grandchild->err(), errCanceled());
  EXPECT_FALSE(parent->done());
  EXPECT_FALSE(sibling->done());

  cancelParent();
  EXPECT_TRUE(sibling->waitFor(0ms));
  EXPECT_EQ(sibling->err(), errCanceled());
  EXPECT_EQ(sibling->err().message(), "context canceled");
  cancelGrand();
  cancelSibling();
}

TEST(Context, ChildOfDoneParentIsDoneAtOnce) {
  auto [parent, cancel] = withCancel(background());
  cancel();
  auto [child, cancelChild] = withTimeout(parent, 1h);
  EXPECT_EQ(child->err(), errCanceled());
  cancelChild();
}

TEST(Context, DeadlineFiresAndIsInherited) {
  auto [parent, cancelParent] = withTimeout(background(), 20ms);
  // The child asks for more time than the parent has.
  auto [child, cancelChild] = withTimeout(parent, 1h);
  ASSERT_TRUE(parent->deadline());
  EXPECT_EQ(child->deadline(), parent->deadline());

  child->wait();
  EXPECT_EQ(child->err(), errDeadlineExceeded());
  EXPECT_EQ(child->err().message(), "context deadline exceeded");
  // A child made after the deadline passed ends at once by the clock; the
  // parent's timer may still be on its way.
  EXPECT_TRUE(parent->waitFor(std::chrono::seconds(10)));
  EXPECT_GE(std::chrono::steady_clock::now(), *parent->deadline());

  // Cancelling after the deadline keeps the first cause.
  cancelChild();
  cancelParent();
  EXPECT_EQ(child->err(), errDeadlineExceeded());
}

TEST(Context, InheritedDeadlineFiresWithoutTheParentHandle) {
  ContextPtr child;
  std::function<void()> cancelChild;
  {
    auto [parent, cancelParent] = withTimeout(background(), 10ms);
    std::tie(child, cancelChild) = withCancel(parent);
  }
  child->wait();
  EXPECT_EQ(child->err(), errDeadlineExceeded());
}

TEST(Context, PastDeadlineIsDoneAtOnce) {
  auto [ctx, cancel] = withDeadline(background(), std::chrono::steady_clock::now() - 1s);
  EXPECT_EQ(ctx->err(), errDeadlineExceeded());
  cancel();
}

TEST(Context, CancelBeatsALongDeadline) {
  auto [ctx, cancel] = withTimeout(background(), 1h);
  cancel();
  EXPECT_EQ(ctx->err(), errCanceled());
}

TEST(Context, OnDoneRunsExactlyOnceUnderConcurrentCancel) {
  for (int round = 0; round < 50; ++round) {
    auto [ctx, cancel] = withCancel(background());
    std::atomic<int> calls{0};
    auto reg = ctx->onDone([&] { ++calls; });
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) threads.emplace_back([c = cancel] { c(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(calls.load(), 1);
    // Registered after the end: runs at once, still once.
    std::atomic<int> late{0};
    auto reg2 = ctx->onDone([&] { ++late; });
    EXPECT_EQ(late.load(), 1);
  }
}

TEST(Context, DroppedRegistrationDoesNotRun) {
  auto [ctx, cancel] = withCancel(background());
  bool ran = false;
  {
    auto reg = ctx->onDone([&] { ran = true; });
  }
  cancel();
  EXPECT_FALSE(ran);
}

// A drop that returns while the callback still runs lets the caller free
// what the callback uses (a descriptor, a curl handle).
TEST(Context, DroppingARegistrationWaitsForItsRunningCallback) {
  auto [ctx, cancel] = withCancel(background());
  std::promise<void> entered;
  std::promise<void> dropped;
  auto droppedDone = dropped.get_future();
  std::atomic<bool> dropReturnedDuringRun{false};
  std::atomic<bool> running{false};
  auto reg = ctx->onDone([&] {
    running = true;
    entered.set_value();
    // The drop below must not return before this callback does; a short
    // limit, as only a faulty drop makes this wait end early.
    dropReturnedDuringRun = droppedDone.wait_for(100ms) == std::future_status::ready;
    running = false;
  });
  std::thread canceller([c = cancel] { c(); });
  entered.get_future().wait();
  std::atomic<bool> runningAtReturn{true};
  std::thread dropper([&] {
    reg.reset();
    runningAtReturn = running.load();
    dropped.set_value();
  });
  dropper.join();
  canceller.join();
  EXPECT_FALSE(dropReturnedDuringRun);
  EXPECT_FALSE(runningAtReturn);
}

TEST(Context, CallbacksMayDropRegistrationsOfTheirContext) {
  auto [ctx, cancel] = withCancel(background());
  std::shared_ptr<void> own, later;
  bool laterRan = false;
  int ownRuns = 0;
  // The first drops itself (no wait on its own run) and the one after it,
  // which then never runs.
  own = ctx->onDone([&] {
    ++ownRuns;
    own.reset();
    later.reset();
  });
  later = ctx->onDone([&] { laterRan = true; });
  cancel();
  EXPECT_EQ(ownRuns, 1);
  EXPECT_FALSE(laterRan);
  // A child's link into its parent is dropped on the parent's callback thread.
  auto [parent, cancelParent] = withCancel(background());
  auto [child, cancelChild] = withCancel(parent);
  bool childRan = false;
  auto reg = child->onDone([&] { childRan = true; });
  cancelParent();
  EXPECT_TRUE(childRan);
  cancelChild();
}

// The timer waits for its earliest entry; a cancel removes that entry while
// the timer still waits on it. Caught by the address sanitizer.
TEST(Context, CancellingTheEarliestDeadlineLeavesTheTimerSound) {
  for (int round = 0; round < 20; ++round) {
    auto [longCtx, cancelLong] = withTimeout(background(), 1h);
    cancelLong();
    auto [shortCtx, cancelShort] = withTimeout(background(), 1ms);
    shortCtx->wait();
    EXPECT_EQ(shortCtx->err(), errDeadlineExceeded());
    cancelShort();
  }
}

TEST(Context, WaitWakesOnCancelFromOtherThread) {
  auto [ctx, cancel] = withCancel(background());
  std::thread t([c = cancel] { c(); });
  ctx->wait();
  t.join();
  EXPECT_TRUE(ctx->done());
}

}  // namespace
}  // namespace base
