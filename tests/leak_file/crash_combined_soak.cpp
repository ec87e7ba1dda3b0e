// The long form of the combined crash sweeps: every call of every sequence,
// killed before and after, one topology per sequence.
#include "tests/leak_file/crash_sweep.h"

namespace leakcrash {
namespace {

// Hands five plans to sweep(), one test each, which traces a dry run and then kills and recovers
// the scenario point by point. The plans leave everyCall, offset and stride at their defaults, so
// the whole trace is taken unless TESSALINE_CRASH_POINTS is "ends". A separate test kills the
// recovery instead.
class CombinedCrashSoak : public CombinedCrashSweep,
                          public ::testing::WithParamInterface<sweepPlan> {};

TEST_P(CombinedCrashSoak, RecoversFromEveryCrashPoint) {
  sweep(GetParam());
}

// everyBarrierUp() runs the whole scenario before killedRecoveries() takes its base snapshot, so
// that run has to put the host back itself.
TEST_F(CombinedCrashSweep, EveryKilledRecoveryOfEveryBarrierIsFinishedByTheNext) {
  killedRecoveries("combined", everyBarrierUp(), true);
}

// A plan names its barrierCall where the default route delete does not fit, since sweep() fails if
// the trace lacks that call.
INSTANTIATE_TEST_SUITE_P(sequences, CombinedCrashSoak,
                         ::testing::Values(sweepPlan{.mode = "combined"},
                                           sweepPlan{.mode = "combined-undo"},
                                           sweepPlan{.mode = "replace"},
                                           sweepPlan{.mode = "dns-undo",
                                                     .barrierCall = "SetInterfaceDnsSettings",
                                                     .barrierLine = "if "},
                                           sweepPlan{.mode = "teredo-identity",
                                                     .barrierCall = "SetIpInterfaceEntry",
                                                     .renumbers = true}),
                         [](const ::testing::TestParamInfo<sweepPlan>& i) {
                           std::string name;
                           // GoogleTest names allow no dashes: combined-undo becomes combinedundo.
                           for (char c : i.param.mode)
                             if (c != '-') name += c;
                           return name;
                         });

}  // namespace
}  // namespace leakcrash
