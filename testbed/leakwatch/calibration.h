// The calibration rule of every zero-leak test: with the barriers down, the
// prober (and any traffic the test makes itself) runs while a leak watch
// captures, and the watch must see a packet of every class the test counts.
// A class it did not see, or a dropped packet, makes the watch blind and
// the zero-leak claim worthless.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "testbed/leakwatch/classify.h"
#include "testbed/leakwatch/leak_report.h"
#include "testbed/leakwatch/leak_watch.h"
#include "testbed/prober/prober.h"

namespace tessaline::testbed {

struct CalibrationSpec {
  std::string proberPath;               // the tsl-prober executable
  std::vector<std::string> proberArgs;  // its targets, e.g. {"--whoami4", "192.0.2.80"}
  std::string netns;                    // where the prober runs: the client namespace
  std::vector<std::string> env;         // "NAME=value" for the prober
  // The classes the watch must see; those the testbed cannot make through
  // the prober yet are left out, or made by extraTraffic.
  std::vector<LeakClass> classes{kAllLeakClasses.begin(), kAllLeakClasses.end()};
  // Run once after the prober has started.
  std::function<base::Error()> extraTraffic;
  // A class still unseen after this many whole prober rounds is unseen for good.
  uint64_t rounds = 2;
  std::chrono::milliseconds limit{60000};
};

struct Calibration {
  LeakReport seen;
  ProberReport prober;
};

// Nil error when the watch saw every class of spec.classes and dropped
// nothing; else an error naming the unseen classes. The prober has ended
// when it returns, and the watch goes on: a scenario takes a fresh watch.
base::Result<Calibration> calibrate(LeakWatch& watch, const CalibrationSpec& spec);

// The classes of spec that the report has no packet of.
std::vector<LeakClass> unseenClasses(const LeakReport& report,
                                     const std::vector<LeakClass>& classes);

}  // namespace tessaline::testbed
