// The interface index a bound outbound keeps: the host is asked once per
// keeping time, not once per dial; a failed lookup is never kept; a dial
// that failed through the kept index makes the next one ask again; and a
// burst of dials that find it expired asks the host once.
#include "platform/proxy/interface_index.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/format.h"

namespace {

namespace px = tessaline::proxy;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The host's answers, in order; the last one repeats.
struct FakeHost {
  std::vector<base::Result<uint32_t>> answers;
  std::atomic<size_t> asked{0};
  steady_clock::time_point now{};

  px::InterfaceIndex keeper() {
    return px::InterfaceIndex(
        "Ethernet",
        [this](const std::string& alias) -> base::Result<uint32_t> {
          EXPECT_EQ(alias, "Ethernet");
          size_t i = asked.fetch_add(1);
          return answers[std::min(i, answers.size() - 1)];
        },
        [this] { return now; });
  }
};

base::Result<uint32_t> missing() {
  return base::newError("interface \"Ethernet\" not found");
}

TEST(InterfaceIndex, KeptForItsTimeThenAskedAgain) {
  FakeHost host{{7u, 9u}};
  auto keeper = host.keeper();
  for (int i = 0; i < 100; ++i) EXPECT_EQ(*keeper.get(), 7u);
  EXPECT_EQ(host.asked, 1u);
  host.now += px::InterfaceIndex::kKeep - milliseconds(1);
  EXPECT_EQ(*keeper.get(), 7u);
  EXPECT_EQ(host.asked, 1u);
  host.now += milliseconds(1);
  EXPECT_EQ(*keeper.get(), 9u);
  EXPECT_EQ(host.asked, 2u);
}

TEST(InterfaceIndex, FailedLookupIsNotKept) {
  FakeHost host{{missing(), missing(), 4u}};
  auto keeper = host.keeper();
  EXPECT_FALSE(keeper.get().ok());
  EXPECT_FALSE(keeper.get().ok());
  EXPECT_EQ(*keeper.get(), 4u);
  EXPECT_EQ(host.asked, 3u);
}

TEST(InterfaceIndex, LookupThatFailsAfterOneSucceededDropsTheKeptIndex) {
  FakeHost host{{5u, missing()}};
  auto keeper = host.keeper();
  EXPECT_EQ(*keeper.get(), 5u);
  host.now += px::InterfaceIndex::kKeep;
  // The adapter is gone: its old index must not be handed out again.
  EXPECT_FALSE(keeper.get().ok());
  EXPECT_FALSE(keeper.get().ok());
  EXPECT_EQ(host.asked, 3u);
}

TEST(InterfaceIndex, FailedDialThroughTheKeptIndexForgetsIt) {
  struct row {
    const char* name;
    uint32_t failedThrough;
    bool forgotten;
  };
  for (const row& r : {row{"the kept index", 3, true}, row{"an older index", 2, false}}) {
    SCOPED_TRACE(r.name);
    FakeHost host{{3u, 8u}};
    auto keeper = host.keeper();
    EXPECT_EQ(*keeper.get(), 3u);
    EXPECT_EQ(keeper.failed(r.failedThrough), r.forgotten);
    EXPECT_EQ(*keeper.get(), r.forgotten ? 8u : 3u);
    EXPECT_EQ(host.asked, r.forgotten ? 2u : 1u);
  }
}

TEST(InterfaceIndex, BurstOfDialsAsksTheHostOnce) {
  FakeHost host{{6u}};
  auto keeper = host.keeper();
  std::atomic<bool> go{false};
  std::atomic<size_t> wrong{0};
  std::vector<std::thread> dials;
  for (int i = 0; i < 32; ++i) {
    dials.emplace_back([&] {
      while (!go) std::this_thread::yield();
      auto got = keeper.get();
      if (!got.ok() || *got != 6u) ++wrong;
    });
  }
  go = true;
  for (auto& t : dials) t.join();
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(host.asked, 1u);
}

}  // namespace
