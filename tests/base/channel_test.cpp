#include "base/channel.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace base {
namespace {

TEST(Channel, OverflowPolicies) {
  Channel<int> block(2);
  EXPECT_TRUE(block.trySend(1));
  EXPECT_TRUE(block.trySend(2));
  EXPECT_FALSE(block.trySend(3));

  Channel<int> oldest(2, OverflowPolicy::dropOldest);
  for (int i = 1; i <= 5; ++i) EXPECT_TRUE(oldest.send(i));
  EXPECT_EQ(oldest.tryRecv(), 4);
  EXPECT_EQ(oldest.tryRecv(), 5);
  EXPECT_EQ(oldest.tryRecv(), std::nullopt);

  Channel<int> newest(2, OverflowPolicy::dropNewest);
  for (int i = 1; i <= 5; ++i) newest.send(i);
  EXPECT_EQ(newest.tryRecv(), 1);
  EXPECT_EQ(newest.tryRecv(), 2);
  EXPECT_EQ(newest.size(), 0u);

  Channel<int> one(1, OverflowPolicy::dropOldest);
  one.send(1);
  one.send(2);
  EXPECT_EQ(one.recv(), 2);
}

TEST(Channel, CloseDrainsThenEnds) {
  Channel<std::string> ch(8);
  ch.send("a");
  ch.send("b");
  ch.close();
  EXPECT_TRUE(ch.closed());
  EXPECT_FALSE(ch.trySend("c"));
  EXPECT_FALSE(ch.send("c"));
  EXPECT_EQ(ch.recv(), "a");
  EXPECT_EQ(ch.recvFor(1h), "b");
  EXPECT_EQ(ch.recv(), std::nullopt);
  EXPECT_EQ(ch.recvFor(1h), std::nullopt);
}

TEST(Channel, CloseWakesBlockedReceiversAndSenders) {
  Channel<int> empty(1);
  Channel<int> full(1);
  full.send(0);
  std::vector<std::thread> waiters;
  std::atomic<int> woke{0};
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&] {
      if (!empty.recv()) ++woke;
    });
    waiters.emplace_back([&] {
      if (!full.send(1)) ++woke;
    });
  }
  empty.close();
  full.close();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke.load(), 6);
}

TEST(Channel, ContextEndsWaits) {
  Channel<int> ch(1);
  auto [ctx, cancel] = withCancel(background());
  std::thread t([c = cancel] { c(); });
  EXPECT_EQ(ch.recv(ctx), std::nullopt);
  t.join();
  ch.send(1);
  EXPECT_FALSE(ch.send(2, ctx));
  EXPECT_EQ(ch.recvFor(1ms), 1);
  EXPECT_EQ(ch.recvFor(1ms), std::nullopt);
}

TEST(Channel, ConcurrentProducersAndConsumersLoseNothing) {
  Channel<int> ch(8);
  constexpr int kProducers = 4, kPerProducer = 2000, kConsumers = 3;
  std::vector<std::thread> producers, consumers;
  std::mutex mu;
  std::multiset<int> got;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(ch.send(p * kPerProducer + i));
    });
  }
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&] {
      while (auto v = ch.recv()) {
        std::lock_guard lock(mu);
        got.insert(*v);
      }
    });
  }
  for (auto& t : producers) t.join();
  ch.close();
  for (auto& t : consumers) t.join();
  ASSERT_EQ(got.size(), size_t(kProducers * kPerProducer));
  int expect = 0;
  for (int v : got) EXPECT_EQ(v, expect++);
}

}  // namespace
}  // namespace base
