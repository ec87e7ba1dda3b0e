// The installation's teardown of a connected tunnel: the worker confirms
// "down" before the installer starts; a worker that never does keeps the
// tunnel (to be stopped again with recovery) and starts no installer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <QTest>

#include "platform/win/processthreadsapi.h"
#include "platform/win/securitybaseapi.h"
#include "testbed/topology/child_process.h"
#include "tests/ui_update/ui_update_world.h"
#include "vpn/client/cmd/tessaline/worker/worker_launch_windows.h"

namespace tessaline::testing {
namespace {

// A stand-in worker process: it ends with "down" once its run marker is
// deleted, or, stuck, never.
struct fakeWorker {
  // Shared with the window: tests put this pointer in ui.active and can later check that the very
  // same tunnel came back.
  std::shared_ptr<tunnel> t = std::make_shared<tunnel>();
  std::optional<tessaline::testbed::ChildProcess> process;

  // The marker and the "up" status are written before the shell starts. In the other order the
  // loop could find no marker and report "down" at once.
  fakeWorker(const fs::path& dir, bool stuck) {
    fs::create_directories(dir);
    t->runMarkerPath = (dir / "marker").string();
    t->statusPath = (dir / "status.txt").string();
    t->statsPath = (dir / "stats.txt").string();
    std::ofstream(t->runMarkerPath) << "run";
    std::ofstream(t->statusPath) << "up: Сервер · AmneziaWG 2.0";
    // The normal loop looks for the marker every 20 ms. It writes "down" to a temporary file and
    // renames it, so a reader never sees a half-written status, then leaves an empty down-written
    // file whose time can still be read after the status file is gone. The stuck loop never looks
    // at the marker.
    std::string loop = stuck
                           ? "while :; do sleep 0.05; done"
                           : "while [ -e '" + t->runMarkerPath +
                                 "' ]; do sleep 0.02; done; "
                                 "printf down > '" +
                                 t->statusPath + ".tmp' && mv '" + t->statusPath + ".tmp' '" +
                                 t->statusPath + "'; : > '" + (dir / "down-written").string() + "'";
    auto child = tessaline::testbed::ChildProcess::start({{"/bin/sh", "-c", loop}});
    // A constructor cannot use ASSERT, so a failed start just leaves the handle unset; each test
    // asserts workerProcess.ok() first.
    if (!child.ok()) return;
    process.emplace(std::move(*child));
    // The rights asked for cover waiting on the process and querying it, not terminating it.
    t->workerProcess = win::uniqueHandle(
        win::OpenProcess(win::SYNCHRONIZE | win::PROCESS_QUERY_LIMITED_INFORMATION, win::FALSE,
                         static_cast<win::DWORD>(process->pid())));
  }
  // Ends the stuck shell, which would otherwise loop on after the test.
  ~fakeWorker() {
    if (process) process->stop();
  }
};

class UpdateTeardown : public ::testing::Test {
 protected:
  // Leaves every test with a published update already fetched. The wait needs both a path and an
  // idle checker, so no check is still running when the installation begins.
  void SetUp() override {
    // The release is built with this path, and the tests take the file's existence as the sign
    // that the installer ran.
    marker = w.root() / "installer-args.txt";
    std::string bytes = w.release("1.1.0", marker);
    w.publish("1.1.0", bytes);
    startUpdateChecks(w.ui);
    ASSERT_TRUE(w.waitFor([&] { return !w.ui.updatePath.empty() && w.checkIdle(); }));
  }
  updateWindow w;
  fs::path marker;
};

TEST_F(UpdateTeardown, TheWorkerIsDownBeforeTheInstallerStarts) {
  fakeWorker worker(w.root() / "worker", false);
  ASSERT_TRUE(worker.t->workerProcess.ok());
  w.ui.active = worker.t;
  updateManifest pending = w.ui.pendingUpdate;
  launchVerifiedUpdate(w.ui, w.ui.updatePath, pending);
  EXPECT_FALSE(w.ui.active) << "detached for the teardown";
  ASSERT_TRUE(w.waitFor([&] { return w.ui.exitRequested; }, 40000));
  // Waited for separately, since the exit request and the installer's file are two events.
  ASSERT_TRUE(w.waitFor([&] { return fs::exists(marker); }));
  fs::path down = w.root() / "worker" / "down-written";
  ASSERT_TRUE(fs::exists(down));
  // Equal times pass: two writes close together can carry the same file timestamp.
  EXPECT_LE(fs::last_write_time(down), fs::last_write_time(marker));
  EXPECT_FALSE(fs::exists(worker.t->statusPath)) << "a confirmed stop removes its evidence";
  EXPECT_TRUE(
      w.logged("update installation confirmed by user; path=Korvestane_VPN_1.1.0.exe "
               "tunnel_active=true"));
  EXPECT_TRUE(w.logged("update tunnel cleanup confirmed; duration="));
  auto status = worker.process->waitFor(std::chrono::seconds(5));
  EXPECT_TRUE(status.has_value()) << "the worker ended before the installer was started";
}

TEST_F(UpdateTeardown, AStuckWorkerKeepsTheTunnelAndStartsNoInstaller) {
  fakeWorker worker(w.root() / "worker", true);
  ASSERT_TRUE(worker.t->workerProcess.ok());
  w.ui.active = worker.t;
  // Three minutes in the past, so a restored start time can be told from one newly set to the
  // present.
  auto connectedAt = std::chrono::system_clock::now() - std::chrono::minutes(3);
  w.ui.connectedAt = connectedAt;
  updateManifest pending = w.ui.pendingUpdate;
  launchVerifiedUpdate(w.ui, w.ui.updatePath, pending);
  // A refused installation requests no exit, so the end of the busy state is what marks the
  // outcome here.
  ASSERT_TRUE(w.waitFor([&] { return !w.ui.updateInstallBusy; }, 45000));
  EXPECT_EQ(w.ui.active, worker.t) << "the tunnel is restored";
  EXPECT_TRUE(w.ui.disconnectRetry) << "the next disconnect stops it with recovery";
  EXPECT_EQ(w.ui.connectedAt, connectedAt);
  EXPECT_FALSE(w.ui.busy);
  EXPECT_FALSE(w.ui.exitRequested);
  EXPECT_TRUE(w.ui.updateLabel->text().startsWith("Установка не запущена: "));
  EXPECT_FALSE(fs::exists(marker)) << "no installer";
  EXPECT_TRUE(w.logged("update tunnel cleanup failed; duration="));
  EXPECT_TRUE(w.logged("verified updater not started: "));
}

}  // namespace
}  // namespace tessaline::testing
