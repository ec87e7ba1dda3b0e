// The road process against process: the client launches the real worker
// with the kill switch off, the worker pins the nodes, brings the native
// AmneziaWG tunnel up against testbed nodes, rotates away from a dead one,
// and whatever ends it (a stop, a failed clean-up, a killed worker or
// client) the host ends as it was found, by the worker itself or by the
// recovery.
#include <gtest/gtest.h>
#include <signal.h>

#include "road_fixture.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;
using namespace roadtest;
namespace snap = testbed::snapshot;
namespace fs = std::filesystem;
namespace faults = winsim::netfaults;

using NativeRoad = roadFixture;

// The node starts before the snapshot, so whatever its start changes belongs to the baseline and
// cannot show up in the final diff.
TEST_F(NativeRoad, KillSwitchOffComesUpCarriesTrafficAndStopsClean) {
  const serverConfig s = node(0, "node");
  const snap::Lines before = hostNow();

  auto t = connect(s);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Status(), upStatus("node"));
  expectTunnelledFrom(s);
  // The whoami exchange above has already sent bytes both ways, but the stats file changes only
  // when the worker writes it, so this polls for up to 30 s instead of reading once.
  EXPECT_TRUE(statsShowTraffic(t->statsPath));

  base::Error stopped = Stop(*t);
  ASSERT_FALSE(stopped) << stopped.message();
  // An empty diff means nothing was added and nothing removed, run folder included, so a
  // successful stop must also clear away the worker's own status and stats files.
  snap::Diff d = snap::diff(before, hostNow());
  EXPECT_TRUE(d.empty()) << d.text();
}

TEST_F(NativeRoad, FirstNodeDownTheSweepComesUpOnTheSecond) {
  ::setenv(kScheduleEnv, ",,3000", 1);
  // With run false no process is started, yet the config still gets a real address, port 51820 and
  // a valid random public key. The worker therefore finds out that the node is dead by getting no
  // answer. The schedule above sets just its third field, the readiness limit, to shorten that
  // wait.
  const serverConfig dead = node(0, "dead", false);
  const serverConfig alive = node(1, "alive");
  const snap::Lines before = hostNow();

  auto t = connect(dead, {alive});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Status(), upStatus("alive"));
  EXPECT_EQ(t->ActiveConnection().first.ServerID, "alive");
  expectTunnelledFrom(alive);

  base::Error stopped = Stop(*t);
  ASSERT_FALSE(stopped) << stopped.message();
  snap::Diff d = snap::diff(before, hostNow());
  EXPECT_TRUE(d.empty()) << d.text();
}

TEST_F(NativeRoad, StoppedNodeRotatesToTheSecond) {
  // tick, readiness poll and limit, handshake age, the four health intervals
  healthTargetAndSchedule("250,250,3000,2000,500,500,500,500");
  // An ASSERT inside a helper returns from the helper alone, so the test has to stop itself here
  // or it would go on without a probe target.
  if (HasFatalFailure()) return;
  const serverConfig a = node(0, "node-a");
  const serverConfig b = node(1, "node-b");

  auto t = connect(a, {b});
  ASSERT_TRUE(t);
  ASSERT_EQ(t->Status(), upStatus("node-a"));
  EXPECT_EQ(t->ActiveConnection().first.ServerID, "node-a");

  // SIGSTOP freezes the node without ending it: the process still exists but falls silent, which
  // the worker has to notice by its health checks.
  nodeProcess(0).signal(SIGSTOP);
  std::vector<std::string> seen;
  bool rotated = waitStatus(t->statusPath, upStatus("node-b"), 60s, seen);
  // The node is resumed before the assertion below, so a failed rotation does not leave it frozen
  // for TearDown.
  nodeProcess(0).signal(SIGCONT);
  ASSERT_TRUE(rotated) << ::testing::PrintToString(seen);
  // The reconnecting status is gone by the time node-b is up, so it is looked for among the
  // distinct statuses that waitStatus collected on the way.
  EXPECT_NE(std::find(seen.begin(), seen.end(), "reconnecting: node-a · AmneziaWG 2.0"), seen.end())
      << ::testing::PrintToString(seen);
  EXPECT_EQ(t->ActiveConnection().first.ServerID, "node-b");
  expectTunnelledFrom(b);

  base::Error stopped = Stop(*t);
  EXPECT_FALSE(stopped) << stopped.message();
}

TEST_F(NativeRoad, FailedIPv6RestoreKeepsItsBarrierUntilTheRecoveryRepairs) {
  const serverConfig s = node(0, "node");
  const snap::Lines before = hostNow();
  auto t = connect(s);
  ASSERT_TRUE(t);

  // Host state: the worker's calls fail as well as ours.
  ASSERT_FALSE(faults::failCall("CreateIpForwardEntry2", 1, 5, 1000));
  base::Error stopped = Stop(*t);
  ASSERT_TRUE(stopped);
  EXPECT_NE(stopped.message().find("очистка VPN-туннеля не завершена"), std::string::npos)
      << stopped.message();
  const std::string status = t->Status();
  EXPECT_EQ(status.rfind("down-error: ", 0), 0u) << status;
  // The injected failure is lifted before the recovery runs, because it is host-wide and would
  // break the repair's calls too.
  ASSERT_FALSE(faults::clearAll());
  // DNS is back and its barrier closed; only the IPv6 default routes are
  // still missing, and the record that restores them stays with the
  // worker's evidence.
  snap::Diff left = snap::diff(before, hostNow());
  // Without this check the loop below would pass on an empty list, and the test would not show
  // that the restore had really failed.
  EXPECT_FALSE(left.removed.empty()) << left.text();
  for (const auto& l : left.removed)
    EXPECT_TRUE(l.rfind("route v6 ", 0) == 0 && l.find(" default ") != std::string::npos) << l;
  EXPECT_NE(
      std::find_if(left.added.begin(), left.added.end(),
                   [](const std::string& l) { return l.rfind("file leakstate.json ", 0) == 0; }),
      left.added.end())
      << left.text();
  for (const auto& l : left.added)
    EXPECT_TRUE(l.rfind("file leakstate.json ", 0) == 0 || l.rfind("file status-", 0) == 0 ||
                l.rfind("file stats-", 0) == 0)
        << l;

  // The counter is cumulative, so the value before the repair is kept and the repair must add
  // exactly one prompt.
  const uint64_t prompts = winsim::sim::uacPromptsShown();
  base::Error repaired = retryStopWithRecoveryOwned(t.get(), 20s, nullptr);
  ASSERT_FALSE(repaired) << repaired.message();
  EXPECT_EQ(winsim::sim::uacPromptsShown(), prompts + 1);
  snap::Diff d = snap::diff(before, hostNow());
  EXPECT_TRUE(d.empty()) << d.text();
}

TEST_F(NativeRoad, KilledUpWorkerFailsTheStopAndTheStrongerStopRepairs) {
  const serverConfig s = node(0, "node");
  const snap::Lines before = hostNow();
  auto t = connect(s);
  ASSERT_TRUE(t);

  // killWorker also waits for the process to be gone, so the Stop below meets a dead worker and
  // not one that is still dying.
  killWorker(*t);
  if (HasFatalFailure()) return;
  // The clock's sleep only moves its own time forward, so the stop's limit runs out at once. A
  // dead worker cannot answer, and real waiting would add nothing.
  base::Error stopped = Stop(*t, instantWaitClock());
  ASSERT_TRUE(stopped);
  EXPECT_NE(stopped.message().find("(последний статус: " + upStatus("node") + ")"),
            std::string::npos)
      << stopped.message();
  // The failed stop has to leave the status file in place.
  EXPECT_TRUE(fs::exists(t->statusPath));

  const uint64_t prompts = winsim::sim::uacPromptsShown();
  base::Error repaired = retryStopWithRecoveryOwned(t.get(), 20s, nullptr);
  ASSERT_FALSE(repaired) << repaired.message();
  EXPECT_EQ(winsim::sim::uacPromptsShown(), prompts + 1);
  // A plain empty diff would be too strict after a crash: the adapter and the host route to the
  // node may stay. Index 0 is the address that node(0) was given.
  expectRestoredAfterCrash(before, testbed::Topology::vpnNodeAddresses()[0]);
}

TEST_F(NativeRoad, WorkerKilledWhileStoppingIsRepairedByTheNextConnection) {
  const serverConfig s = node(0, "node");
  const snap::Lines before = hostNow();
  auto t = connect(s);
  ASSERT_TRUE(t);

  // The teardown is held at its first route delete, then the worker dies.
  ASSERT_FALSE(faults::delayCall({"DeleteIpForwardEntry2", 1, 0ms, "teardown", true}));
  // Removing the marker is the stop request itself. Calling Stop here would block the test while
  // the teardown is held.
  ASSERT_FALSE(deleteFile(t->runMarkerPath));
  auto held = faults::waitDelayEntered("teardown", 20s);
  ASSERT_TRUE(held.ok() && *held);
  EXPECT_EQ(t->Status(), "stopping: освобождаю маршруты и сетевые компоненты");
  killWorker(*t);
  if (HasFatalFailure()) return;
  ASSERT_FALSE(faults::clearAll());
  base::Error stopped = Stop(*t, instantWaitClock());
  ASSERT_TRUE(stopped);
  EXPECT_NE(stopped.message().find("stopping: освобождаю маршруты и сетевые компоненты"),
            std::string::npos)
      << stopped.message();

  const uint64_t prompts = winsim::sim::uacPromptsShown();
  // The new connection has to clean up after the dead worker and start its own under a single
  // prompt, hence the count of one more below.
  auto next = connect(s);
  ASSERT_TRUE(next);
  EXPECT_EQ(winsim::sim::uacPromptsShown(), prompts + 1);
  EXPECT_FALSE(fs::exists(t->statusPath));
  expectTunnelledFrom(s);
  base::Error again = Stop(*next);
  ASSERT_FALSE(again) << again.message();
  // The second worker stopped normally, but leftovers of the first, killed one are still allowed.
  expectRestoredAfterCrash(before, testbed::Topology::vpnNodeAddresses()[0]);
}

TEST_F(NativeRoad, KilledClientMakesTheWorkerTearDown) {
  const serverConfig s = node(0, "node");
  const snap::Lines before = hostNow();
  const std::string out = (root_ / "client.out").string();
  // The event exists before the client is launched, so the client can signal it by name. By then
  // the client has written the status path and the worker's pid, one per line, to the out file.
  win::uniqueHandle ready = event("client-up");
  win::HANDLE client =
      launch({"-road-client", out, eventName("client-up"), s.ServerName, s.AmneziaWGEndpoint,
              s.AmneziaWGAddress, s.AmneziaWGServerPublicKey, s.WGPrivateKey},
             false);
  ASSERT_EQ(win::WaitForSingleObject(ready.get(), 120000), win::WAIT_OBJECT_0);
  std::string statusPath, pid;
  {
    std::ifstream in(out);
    std::getline(in, statusPath);
    std::getline(in, pid);
  }
  ASSERT_EQ(readWorkerStatus(statusPath), upStatus("node")) << statusPath;
  ASSERT_FALSE(pid.empty());
  // The handle is opened while the worker is known to be up, so the later wait refers to this
  // process even if it has already ended.
  win::uniqueHandle worker(
      win::OpenProcess(win::SYNCHRONIZE, win::FALSE, static_cast<win::DWORD>(std::stoul(pid))));
  ASSERT_TRUE(worker.ok()) << win::GetLastError();

  // SIGKILL gives the client no chance to remove the run marker, so the worker has to notice the
  // loss by itself.
  ASSERT_EQ(::kill(static_cast<pid_t>(win::GetProcessId(client)), SIGKILL), 0);
  std::vector<std::string> seen;
  EXPECT_TRUE(waitStatus(statusPath, "down", 30s, seen)) << ::testing::PrintToString(seen);
  // The status reads "down" before the process is gone, so the snapshot waits for its exit as
  // well.
  ASSERT_EQ(win::WaitForSingleObject(worker.get(), 20000), win::WAIT_OBJECT_0);
  // Nobody is left to collect the worker's evidence of a clean end.
  for (const char* prefix : {"status-", "stats-"})
    for (const auto& f : fs::directory_iterator(runFolder_))
      if (f.path().filename().string().rfind(prefix, 0) == 0) fs::remove(f.path());
  snap::Diff d = snap::diff(before, hostNow());
  EXPECT_TRUE(d.empty()) << d.text();
}

}  // namespace
}  // namespace tessaline
