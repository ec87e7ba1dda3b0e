#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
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
  EXPECT_TRUE(parent->done());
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

TEST(Context, WaitWakesOnCancelFromOtherThread) {
  auto [ctx, cancel] = withCancel(background());
  std::thread t([c = cancel] { c(); });
  ctx->wait();
  t.join();
  EXPECT_TRUE(ctx->done());
}

}  // namespace
}  // namespace base
