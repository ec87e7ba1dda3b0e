#include "base/exit_steps.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ExitSteps, ReverseOrderJoinedFailuresAllRun) {
  std::vector<std::string> order;
  Error second = newError("second broke");
  ExitSteps steps;
  steps.push("first", [&] {
    order.push_back("first");
    return newError("first broke");
  });
  steps.push("second", [&] {
    order.push_back("second");
    return second;
  });
  steps.push("third", [&] {
    order.push_back("third");
    return Error();
  });
  EXPECT_EQ(steps.size(), 3u);
  Error err = steps.runAll();
  EXPECT_EQ(order, (std::vector<std::string>{"third", "second", "first"}));
  EXPECT_EQ(err.message(), "second: second broke\nfirst: first broke");
  EXPECT_TRUE(is(err, second));
  EXPECT_EQ(steps.size(), 0u);
  EXPECT_FALSE(steps.runAll());
}

TEST(ExitSteps, DestructorRunsUnlessReleased) {
  int runs = 0;
  {
    ExitSteps steps;
    steps.push("a", [&] {
      ++runs;
      return Error();
    });
  }
  EXPECT_EQ(runs, 1);
  {
    ExitSteps steps;
    steps.push("a", [&] {
      ++runs;
      return Error();
    });
    steps.release();
  }
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace base
