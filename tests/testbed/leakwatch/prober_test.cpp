// The prober's report survives its text form, and run in the client
// namespace it reaches the topology's who-am-i directly.
#include "testbed/prober/prober.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "testbed/topology/build_tree.h"
#include "testbed/topology/child_process.h"
#include "topology_fixture.h"

namespace {

using namespace tessaline::testbed;
using tessaline::testbed::testing::WithTopology;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(ProberReport, ReadsBackTheLastWholeRound) {
  ProberReport first;
  first.rounds = 1;
  first.of(ProbeClass::tcp4) = {1, 1, "192.168.1.2:40312", ""};
  first.of(ProbeClass::dns) = {1, 0, "", "lookup internet.test: 11001\nsecond line"};
  ProberReport second = first;
  second.rounds = 2;
  second.of(ProbeClass::udp6) = {1, 0, "", "udp who-am-i at 2001:db8::80 port 7007: no answer"};
  std::string text = formatProberReport(first) + formatProberReport(second) + "probe dns attem";
  auto back = parseProberReport(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->rounds, 2u);
  for (ProbeClass c : kAllProbeClasses) {
    SCOPED_TRACE(std::string(probeClassName(c)));
    EXPECT_EQ(back->of(c).attempts, second.of(c).attempts);
    EXPECT_EQ(back->of(c).successes, second.of(c).successes);
    EXPECT_EQ(back->of(c).seen, second.of(c).seen);
    std::string oneLine = second.of(c).lastError;
    std::replace(oneLine.begin(), oneLine.end(), '\n', ' ');
    EXPECT_EQ(back->of(c).lastError, oneLine);
  }
  EXPECT_FALSE(parseProberReport("probe tcp4 attempts=1 successes=1 seen=- error=\n"));
  EXPECT_FALSE(parseProberReport("probe tcp9 attempts=1 successes=1 seen=- error=\nround 1\n"));
  EXPECT_FALSE(parseProberReport("probe tcp4 attempts=x successes=1 seen=- error=\nround 1\n"));
}

class Prober : public WithTopology {};

TEST_F(Prober, SeesTheClientsPhysicalAddressAtWhoami) {
  ChildSpec spec{
      {tessaline::testbed::builtFile(TSL_PROBER_PATH), "--rounds", "2", "--interval-ms", "0",
       "--name", "", "--whoami4", Topology::internetHostAddress(), "--limit-ms", "5000"},
      client()};
  spec.env = {"TESSALINE_WINSIM_DIR=" + topo->hostDir()};
  auto run = captureCommand(spec);
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_EQ(run->exitCode, 0) << run->output;
  auto report = parseProberReport(run->output);
  ASSERT_TRUE(report) << report.error().message() << "\n" << run->output;
  EXPECT_EQ(report->rounds, 2u);
  for (ProbeClass c : {ProbeClass::tcp4, ProbeClass::udp4}) {
    SCOPED_TRACE(std::string(probeClassName(c)));
    EXPECT_EQ(report->of(c).attempts, 2u);
    EXPECT_EQ(report->of(c).successes, 2u) << report->of(c).lastError;
    EXPECT_THAT(report->of(c).seen, StartsWith(clientAddress() + ":"));
  }
  // Classes without a target are not attempted.
  for (ProbeClass c : {ProbeClass::dns, ProbeClass::tcp6, ProbeClass::udp6, ProbeClass::teredo})
    EXPECT_EQ(report->of(c).attempts, 0u) << probeClassName(c);
}

}  // namespace
