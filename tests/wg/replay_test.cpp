#include "platform/wg/replay.h"

#include <gtest/gtest.h>

#include <vector>

namespace wg {
namespace {

TEST(Replay, Window) {
  struct Step {
    uint64_t counter;
    bool accepted;
  };
  const uint64_t w = ReplayFilter::kWindow;
  struct Case {
    const char* name;
    std::vector<Step> steps;
  } cases[] = {
      {"in order", {{0, true}, {1, true}, {2, true}}},
      {"duplicate", {{0, true}, {0, false}, {5, true}, {5, false}}},
      {"out of order within the window", {{10, true}, {3, true}, {7, true}, {3, false}}},
      {"just inside and just outside", {{w + 10, true}, {10, true}, {9, false}}},
      {"far jump clears the window", {{1, true}, {100000, true}, {1, false}, {99999, true}}},
      {"limit", {{(uint64_t(1) << 20) - 1, true}, {uint64_t(1) << 20, false}}},
      {"slide over many words",
       {{0, true}, {3 * w, true}, {3 * w - 64, true}, {3 * w - 64, false}}},
  };
  for (auto& c : cases) {
    ReplayFilter f;
    for (size_t k = 0; k < c.steps.size(); k++)
      EXPECT_EQ(f.accept(c.steps[k].counter, uint64_t(1) << 20), c.steps[k].accepted)
          << c.name << " step " << k;
  }
}

}  // namespace
}  // namespace wg
