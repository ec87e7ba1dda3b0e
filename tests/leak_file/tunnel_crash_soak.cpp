// The long form of the tunnel crash sweeps: every call of the native
// tunnel's bring-up, teardown and monitor widenings and of the
// application-router paths, killed before and after, and every call of a
// recovery killed after the tunnel was.
#include "tests/leak_file/native_monitor_sweep.h"

namespace leakcrash {
namespace {

TEST_F(NativeMonitorCrashSweep, EveryCallOfTheBringUp) {
  traceBringUp();
  sweepFrom("monitor-start", bringUp, 0, true);
}

TEST_F(NativeMonitorCrashSweep, EveryCallOfTheTeardown) {
  sweepAfterBringUp("native-teardown", "DeleteIpForwardEntry2", true);
}

TEST_F(NativeMonitorCrashSweep, EveryKilledRecoveryOfATunnelIsFinishedByTheNext) {
  traceBringUp();
  ASSERT_FALSE(HasFatalFailure());
  killedRecoveries("monitor-start", bringUp.back() + ":after", true);
}

class NativeMonitorWideningSoak : public NativeMonitorCrashSweep,
                                  public ::testing::WithParamInterface<widening> {};

TEST_P(NativeMonitorWideningSoak, EveryCallOfTheWorldChangeAndTheWidening) {
  sweepWidening(GetParam(), true);
}

INSTANTIATE_TEST_SUITE_P(widenings, NativeMonitorWideningSoak, ::testing::ValuesIn(widenings),
                         wideningName);

class ApplicationCrashSoak : public NativeMonitorCrashSweep,
                             public ::testing::WithParamInterface<const char*> {};

TEST_P(ApplicationCrashSoak, EveryCall) {
  sweepMode(GetParam(), true);
}

INSTANTIATE_TEST_SUITE_P(paths, ApplicationCrashSoak, ::testing::ValuesIn(applicationModes),
                         modeName);

}  // namespace
}  // namespace leakcrash
