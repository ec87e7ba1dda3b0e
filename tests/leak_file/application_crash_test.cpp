// The application-router paths killed at the first, middle and last call of
// each (the soak suite takes every call): both first-barrier twins, the IPv4
// kill switch and the application monitor with its adapter.
#include "tests/leak_file/native_monitor_sweep.h"

namespace leakcrash {
namespace {

class ApplicationCrashSweep : public NativeMonitorCrashSweep,
                              public ::testing::WithParamInterface<const char*> {};

TEST_P(ApplicationCrashSweep, RecoversFromTheFirstMiddleAndLastCall) {
  sweepMode(GetParam(), false);
  if (std::string(GetParam()) == "app-monitor") {
    EXPECT_GT(adaptersLeft, 0u) << "no crash left the router's adapter behind";
  }
}

INSTANTIATE_TEST_SUITE_P(paths, ApplicationCrashSweep, ::testing::ValuesIn(applicationModes),
                         modeName);

}  // namespace
}  // namespace leakcrash
