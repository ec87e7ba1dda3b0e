// The worker role as a real elevated process, with this test as its client,
// in a testbed namespace.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include "base/utf16.h"
#include "client/wintun/embedded_wintun.h"
#include "client/wintun/wintun.h"
#include "control_fixture.h"
#include "platform/win/fileapi.h"
#include "platform/win/sddl.h"
#include "platform/win/synchapi.h"
#include "platform/win/winbase_memory.h"
#include "platform/winsim/crash_points.h"
#include "platform/winsim/net_faults.h"
#include "platform/winsim/sim_control.h"
#include "testbed/topology/topology.h"
#include "vpn/client/cmd/tessaline/common/local_files.h"
#include "vpn/client/cmd/tessaline/common/worker_config.h"
#include "vpn/client/cmd/tessaline/leak/leak_state_file_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/default_routes_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/tunnel_interface_windows.h"
#include "vpn/client/cmd/tessaline/worker/run_folder_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_mutex_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_pipe_client_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_retry_stop_windows.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;
using testing::wide;
namespace fs = std::filesystem;

// Fixture in which the test acts as the worker's client. Each test gets its own generation, and
// the pipe name, run marker and status path all derive from it, so they name the same run. A
// typical test launches a worker, hands it a configuration with handOver, waits in ended and only
// then reads the status file and log the worker left.
class WorkerRole : public testing::namespaceHostFixture {
 protected:
  void SetUp() override {
    namespaceHostFixture::SetUp();
    // A skip or fatal failure inside the base SetUp returns only from that function, so it has to
    // be checked again here before paths are built on a run folder that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    generation_ = *newWorkerGeneration();
    pipeName_ = workerPipeName(generation_);
    marker_ = runMarkerPath(runFolder_, generation_);
    status_ = workerStatusPath(runFolder_, generation_);
    // The marker has to be in place before any worker starts: its disappearance is the stop
    // signal, as MarkerGoneDuringTheConfigurationWait shows. It is written empty, since its
    // existence is what these tests rely on.
    std::ofstream(marker_) << "";
  }
  void TearDown() override { namespaceHostFixture::TearDown(); }

  // Launches the worker role with paths of this test's generation. An empty status argument
  // selects status_; a test passes another path to see it refused. The caller still has to hand
  // over a configuration, or the worker stays waiting for one.
  win::HANDLE worker(uint32_t parent, const std::string& status = "") {
    return launch({"-tunnel-worker", pipeName_, "-status", status.empty() ? status_ : status,
                   "-run-marker", marker_, "-stats", workerStatsPath(runFolder_, generation_),
                   "-parent-pid", std::to_string(parent)},
                  true);
  }
  // True only when the process exited within 60 s; the exit code is not looked at. Tests assert
  // this before reading the final status, because a live worker could still replace it.
  static bool ended(win::HANDLE process) {
    return win::WaitForSingleObject(process, 60000) == win::WAIT_OBJECT_0;
  }
  // A missing file reads as an empty string, just like an empty one, so a test that cares about
  // the difference also checks that the file exists.
  std::string status() const {
    std::ifstream in(status_, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The worker's statuses arrive as whole-file replacements; waits for one.
  bool statusBecomes(const std::string& want) const {
    // Polls every 10 ms and compares the whole text, so a status that is replaced between two
    // polls can be missed. Wait only for one the worker stays on, such as while it waits for a
    // pipe nobody has created.
    auto until = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < until) {
      if (status() == want) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // Creates the pipe and sends the configuration as JSON; an error that tests false means success.
  // The pipe comes into being after the worker's launch, so the worker has to wait for it. Passing
  // the process handle lets the send fail when the worker exits first instead of sitting out the
  // whole limit.
  base::Error handOver(win::HANDLE process) {
    auto pipe = createWorkerConfigPipe(pipeName_, win::GetCurrentProcessId());
    if (!pipe.ok()) return pipe.error();
    workerConfig cfg;
    cfg.ServerName = "node";
    cfg.Transport = "amneziawg";
    std::string json = encodeWorkerConfig(cfg);
    std::vector<uint8_t> data(json.begin(), json.end());
    return pipe->sendWorkerConfig(data, process, workerHandoffLimit, base::background());
  }
  // Tries to take the worker mutex without waiting, raising this process for the attempt. It
  // leaves the process unelevated whatever it was before, so a test that still needs its own
  // elevation must not call this midway.
  bool mutexFree() {
    EXPECT_FALSE(winsim::sim::setCurrentProcessElevated(true));
    auto lock = acquireTunnelWorkerLock(0ms);
    EXPECT_FALSE(winsim::sim::setCurrentProcessElevated(false));
    return lock.ok();
  }

  std::string generation_, pipeName_, marker_, status_;
};

// A run folder after a worker killed between its status temporary and the
// rename, with entries beside the leftover that a sweep must leave alone.
class runFolderLeftovers {
 public:
  runFolderLeftovers(const fs::path& root, const std::string& runFolder)
      : root_(root), runFolder_(runFolder) {}

  // Lists entries by name alone, so directories and symbolic links ending in .tmp count too. That
  // lets expectSweptOnly notice if a sweep removed one of those.
  std::set<std::string> temporaries() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(runFolder_)) {
      std::string name = e.path().filename().string();
      if (name.ends_with(".tmp")) out.insert(name);
    }
    return out;
  }
  // Everything else, all old but the fresh one; the names the sweep must
  // remove (the kill's leftover among them).
  std::set<std::string> plant(const std::string& killedLeftover) {
    // The kill happened moments ago, and a fresh status temporary is one the sweep must spare.
    // Ageing it makes it a leftover the sweep is expected to remove.
    backdate(killedLeftover);
    const std::string stale = ".worker-stats-00000000000000f7.tmp";
    std::ofstream(path(stale)) << "rx=1\n";
    backdate(stale);
    // Fresh: a status may be a live writer's on its way to the rename; the
    // statistics' only writer was the mutex holder, dead however recent.
    std::ofstream(path(".worker-status-00000000000000f1.tmp")) << "up";
    const std::string freshStats = ".worker-stats-00000000000000f8.tmp";
    std::ofstream(path(freshStats)) << "";
    // Old enough to go, but each name is slightly off: another prefix, a suffix that is not
    // hexadecimal, and an upper-case F. All three must survive, which pins the sweep to its exact
    // name pattern.
    for (const char* other : {".config-00000000000000f3.tmp", ".worker-status-notahexnumber.tmp",
                              ".worker-status-00000000000000F4.tmp"}) {
      std::ofstream(path(other)) << "x";
      backdate(other);
    }
    std::ofstream(root_ / "precious") << "keep";
    // The link has a matching name and an old date, yet points outside the run folder. Both the
    // link and the content of its target are checked after the sweep.
    fs::create_symlink(root_ / "precious", path(linkName));
    backdate(linkName);
    // A directory whose name and age both qualify: only its type tells the sweep to leave it.
    fs::create_directory(path(".worker-stats-00000000000000f6.tmp"));
    backdate(".worker-stats-00000000000000f6.tmp");
    const std::string held = ".worker-stats-00000000000000f2.tmp";
    std::ofstream(path(held)) << "rx=2\n";
    backdate(held);
    // Share mode 0 denies every other open, deletion included, for as long as this handle lives.
    // The file therefore stays although its name and age qualify, and the sweep has to carry on
    // past it to the others.
    held_ = win::uniqueHandle(win::CreateFileW(wide(path(held)).c_str(), win::GENERIC_WRITE, 0,
                                               nullptr, win::OPEN_EXISTING,
                                               win::FILE_ATTRIBUTE_NORMAL, nullptr));
    EXPECT_TRUE(held_.ok());
    return {killedLeftover, stale, freshStats};
  }
  // Compares the exact set of names, so removing too much and removing too little both fail. With
  // plant's entries there are ten temporaries before the sweep; three are in gone, and the other
  // seven must remain.
  void expectSweptOnly(const std::set<std::string>& before, const std::set<std::string>& gone) {
    std::set<std::string> want;
    for (const auto& n : before)
      if (!gone.contains(n)) want.insert(n);
    EXPECT_EQ(temporaries(), want);
    std::ifstream in(root_ / "precious");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep");
    EXPECT_TRUE(fs::is_symlink(path(linkName)));
  }

 private:
  static constexpr const char* linkName = ".worker-status-00000000000000f5.tmp";
  std::string path(const std::string& name) const { return runFolderFile(runFolder_, name); }
  // An hour ago, the entry itself and never a link's target.
  void backdate(const std::string& name) const {
    timespec old[2];
    ::clock_gettime(CLOCK_REALTIME, &old[0]);
    old[0].tv_sec -= 3600;
    // utimensat takes the access time first and the modification time second; both are set, so
    // either one shows the entry as an hour old.
    old[1] = old[0];
    EXPECT_EQ(::utimensat(AT_FDCWD, path(name).c_str(), old, AT_SYMLINK_NOFOLLOW), 0) << name;
  }

  fs::path root_;
  std::string runFolder_;
  // Stays open until this object is destroyed, so the object must outlive the worker or recovery
  // whose sweep is being tested.
  win::uniqueHandle held_;
};

// A worker killed just before the rename of its first status: the temporary
// it wrote stays behind. Only the child is armed: this process reads the
// crash point once, at its own first host change, made here beforehand.
std::string killWorkerMidStatus(const fs::path& root, const std::function<win::HANDLE()>& start,
                                const runFolderLeftovers& folder) {
  namespace cp = winsim::crashpoint;
  EXPECT_FALSE(writeFileAtomic((root / "armed-after").string(), "x"));
  ::setenv(cp::kCrashEnv, "MoveFileExW:1:before", 1);
  // The crash variable is set only across the launch, so workers started later by the same test
  // run to their normal end.
  win::HANDLE w = start();
  ::unsetenv(cp::kCrashEnv);
  // No configuration is handed over, because the worker dies while publishing its first status,
  // before it would need one.
  EXPECT_EQ(win::WaitForSingleObject(w, 60000), win::WAIT_OBJECT_0);
  auto left = folder.temporaries();
  EXPECT_EQ(left.size(), 1u);
  // EXPECT does not stop the function, so an unexpected count is turned into an empty name here.
  // The callers assert on that, since the rest of their test means nothing without the leftover.
  if (left.size() != 1) return "";
  EXPECT_TRUE(left.begin()->starts_with(".worker-status-")) << *left.begin();
  return *left.begin();
}

TEST_F(WorkerRole, StartUpRunsThroughItsCleanUp) {
  // The handed-over server has no endpoint: the pinning refuses it before
  // any route changes.
  const std::string unpinnable =
      "no initial VPN candidate endpoint could be resolved before changing routes (node · "
      "AmneziaWG 2.0: missing port in address)";
  // Counted around the whole run: the start-up recovery and the tunnel share one elevated process,
  // so the user must be asked once and not twice.
  uint64_t prompts = winsim::sim::uacPromptsShown();
  win::HANDLE w = worker(win::GetCurrentProcessId());
  base::Error err = handOver(w);
  EXPECT_FALSE(err) << err.message();
  ASSERT_TRUE(ended(w));
  EXPECT_EQ(status(), "error: " + unpinnable);
  EXPECT_EQ(winsim::sim::uacPromptsShown(), prompts + 1);
  EXPECT_FALSE(fs::exists(marker_));
  EXPECT_TRUE(mutexFree());
  std::vector<std::string> wanted = {
      "tunnel status: starting: проверяю защищённый канал конфигурации",
      "tunnel status: starting: проверяю предыдущий VPN-worker",
      "worker startup network recovery completed; elevation=shared_with_tunnel "
      "behavior=single_uac",
      "tunnel status: starting: VPN-worker запущен, подготавливаю туннель",
      "tunnel status: error: " + unpinnable};
  auto log = logMessages();
  auto at = log.begin();
  // Each search starts from the previous hit, which enforces the order while letting unrelated
  // lines stand in between. The hit itself is not skipped, which is harmless because the wanted
  // lines all differ. On a miss the whole log is printed and the loop ends, as nothing is left to
  // search.
  for (const auto& w : wanted) {
    at = std::find(at, log.end(), w);
    if (at == log.end()) {
      ADD_FAILURE() << "missing or out of order: " << w;
      for (const auto& line : log) ADD_FAILURE() << line;
      break;
    }
  }
}

TEST_F(WorkerRole, StartUpRemovesOnlyTheTemporariesAKilledWorkerLeft) {
  runFolderLeftovers folder(root_, runFolder_);
  std::string killed = killWorkerMidStatus(
      root_, [&] { return worker(win::GetCurrentProcessId()); }, folder);
  ASSERT_FALSE(killed.empty());
  // Planting has to follow the kill, since killWorkerMidStatus expects to find exactly one
  // temporary. The snapshot is taken last so that it holds the planted entries as well.
  auto gone = folder.plant(killed);
  auto before = folder.temporaries();
  win::HANDLE w = worker(win::GetCurrentProcessId());
  EXPECT_FALSE(handOver(w));
  ASSERT_TRUE(ended(w));
  EXPECT_EQ(status().rfind("error: ", 0), 0u) << status();
  folder.expectSweptOnly(before, gone);
  auto log = logMessages();
  // Three is the killed worker's status temporary plus the old and the fresh statistics files, the
  // same names plant returned.
  EXPECT_NE(std::find(log.begin(), log.end(), "stale worker temporary files removed; count=3"),
            log.end());
}

// The hand-over succeeds, but the network recovery that precedes connecting cannot finish with a
// record it cannot read. The worker has to report down-error, keep the record for a later attempt
// and still release the mutex.
TEST_F(WorkerRole, LeftoverLeakStateStopsBeforeConnecting) {
  std::string leak = runFolderFile(runFolder_, leakStateFileName);
  std::ofstream(leak) << "{";  // damaged: recovery keeps it
  win::HANDLE w = worker(win::GetCurrentProcessId());
  EXPECT_FALSE(handOver(w));
  ASSERT_TRUE(ended(w));
  EXPECT_EQ(status().rfind("down-error: очистка VPN-туннеля не завершена: не завершено "
                           "восстановление сети перед подключением: ",
                           0),
            0u)
      << status();
  EXPECT_TRUE(fs::exists(leak));
  EXPECT_TRUE(mutexFree());
}

// The status path carries this generation but lies outside the run folder. The worker exits before
// connecting to the pipe, so the sender reports its early end. Neither the foreign path nor the
// regular one may receive a status, because the worker has accepted no place to write to.
TEST_F(WorkerRole, UntrustedPathsEndTheWorkerWithoutAStatus) {
  fs::path elsewhere = root_ / ("status-" + generation_ + ".txt");
  win::HANDLE w = worker(win::GetCurrentProcessId(), elsewhere.string());
  base::Error err = handOver(w);
  EXPECT_EQ(err.message(),
            "VPN-worker не подключился к защищённому каналу: VPN-worker завершился до передачи "
            "конфигурации");
  ASSERT_TRUE(ended(w));
  EXPECT_FALSE(fs::exists(elsewhere));
  EXPECT_FALSE(fs::exists(status_));
}

TEST_F(WorkerRole, MarkerGoneDuringTheConfigurationWait) {
  // (A client killed at this point races with the worker's look at the
  // client's session, which then fails first; the watch's part of that case
  // is the parent watch's own test.)
  win::HANDLE w = worker(win::GetCurrentProcessId());
  // No pipe is created in this test, so the worker stays in this state and the poll can catch it.
  // Removing the marker then has to end the wait by itself.
  ASSERT_TRUE(statusBecomes("starting: проверяю защищённый канал конфигурации"));
  fs::remove(marker_);
  ASSERT_TRUE(ended(w));
  EXPECT_EQ(status(), "down");
  // No mutex activity: the worker never created it.
  EXPECT_EQ(win::OpenMutexW(win::SYNCHRONIZE, win::FALSE,
                            wide(std::string(tunnelWorkerMutexName)).c_str()),
            nullptr);
}

TEST_F(WorkerRole, CleanUpStuckPastItsLimitLeavesTheMutexAbandoned) {
  // A tunnel adapter a dead worker left behind, whose address removal then hangs
  // in the kernel.
  EXPECT_FALSE(winsim::sim::setCurrentProcessElevated(true));
  // A failing ASSERT returns from the test at once, so the elevation is undone by a destructor and
  // not by a last statement.
  struct unelevateOnExit {
    ~unelevateOnExit() { (void)winsim::sim::setCurrentProcessElevated(false); }
  } unelevate;
  ASSERT_FALSE(wintun::configureEmbeddedWintun());
  auto left = wintun::CreateAdapter("KorvestaneApps-1a2c-9", "WireGuard", std::nullopt);
  ASSERT_TRUE(left.ok()) << left.error().message();
  // The address gives the clean-up something to delete; without one the delayed call below would
  // not be reached and the wait for it would run out.
  base::Error configured =
      configureInterface((*left)->LUID(), *base::ipPrefix::parse("10.255.255.9/30"), {}, 1420, {});
  ASSERT_FALSE(configured) << configured.message();
  winsim::netfaults::Delay stuck;
  stuck.call = "DeleteUnicastIpAddressEntry";  // deaf to the deadline, as in the kernel
  stuck.release = "stuck";
  stuck.ignoreContext = true;
  ASSERT_FALSE(winsim::netfaults::delayCall(stuck));
  // Declared after unelevate and therefore destroyed before it: the hung call is released and the
  // faults are cleared while this process is still elevated. This also happens when an assertion
  // fails midway, so no delay outlives the test.
  struct releaseOnExit {
    ~releaseOnExit() {
      (void)winsim::netfaults::releaseDelay("stuck");
      (void)winsim::netfaults::clearAll();
    }
  } releaser;

  win::HANDLE w = worker(win::GetCurrentProcessId());
  EXPECT_FALSE(handOver(w));
  auto entered = winsim::netfaults::waitDelayEntered("stuck", 15s);
  // The log is printed before the assertion because that returns from the test, and the log shows
  // how far the clean-up came.
  if (!(entered.ok() && *entered)) {
    for (const auto& line : logMessages()) ADD_FAILURE() << line;
  }
  ASSERT_TRUE(entered.ok() && *entered) << "the clean-up never reached the address removal";

  // A successor already waiting on the mutex gets it only as abandoned, when
  // the stuck worker's process is gone.
  auto name = base::toUtf16(tunnelWorkerMutexName);
  ASSERT_TRUE(name.ok());
  // Must be opened while the worker still runs. A named mutex vanishes with its last handle, so
  // opening it after the worker's exit would find nothing, and the abandoned state could not be
  // observed.
  win::uniqueHandle mutex(
      win::OpenMutexW(win::SYNCHRONIZE | win::MUTEX_MODIFY_STATE, win::FALSE, name->c_str()));
  ASSERT_TRUE(mutex.ok()) << win::GetLastError();
  EXPECT_EQ(win::WaitForSingleObject(mutex.get(), 0), win::WAIT_TIMEOUT);
  ASSERT_TRUE(ended(w));
  EXPECT_TRUE(status().starts_with("down-error: " + errTunnelCleanupIncomplete.message() +
                                   ": истекло время восстановления сети перед подключением"))
      << status();
  // WAIT_ABANDONED means the owner ended without releasing. The wait still passes ownership to
  // this thread, hence the release that follows.
  EXPECT_EQ(win::WaitForSingleObject(mutex.get(), 0), win::WAIT_ABANDONED);
  win::ReleaseMutex(mutex.get());
  EXPECT_FALSE((*left)->Close());
}

TEST_F(WorkerRole, SquattedMutexEndsTheWorkerUntouched) {
  // The string sets access for SYSTEM and Administrators but names no owner, so the mutex belongs
  // to its creator, this unelevated process. The owner is what the worker's message objects to.
  win::PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(win::ConvertStringSecurityDescriptorToSecurityDescriptorW(
      wide("D:P(A;;0x1f0001;;;SY)(A;;0x1f0001;;;BA)").c_str(), win::SDDL_REVISION_1, &sd, nullptr));
  win::SECURITY_ATTRIBUTES sa{sizeof sa, sd, win::FALSE};
  // TRUE makes this thread the owner from the start. The worker must nevertheless refuse the mutex
  // for its protection and not wait for its turn as it would behind a real predecessor.
  win::uniqueHandle squatter(
      win::CreateMutexW(&sa, win::TRUE, wide(std::string(tunnelWorkerMutexName)).c_str()));
  // The conversion call allocates the descriptor and the caller frees it with LocalFree. That may
  // happen only after the mutex has been created from it.
  win::LocalFree(sd);
  ASSERT_TRUE(squatter.ok());
  win::HANDLE w = worker(win::GetCurrentProcessId());
  EXPECT_FALSE(handOver(w));
  ASSERT_TRUE(ended(w));
  EXPECT_EQ(status(),
            "error: не удалось подтвердить защиту глобальной блокировки VPN-worker: глобальная "
            "блокировка VPN-worker создана недоверенным владельцем");
}

}  // namespace
}  // namespace tessaline

namespace tessaline {
namespace {

// Adds the recovery role, a separate elevated process that repairs what a dead worker left. It
// reports to a status file of its own, so the worker's last status stays readable next to it.
class RecoveryRole : public WorkerRole {
 protected:
  std::string recoveryStatus() const { return recoveryStatusPath(runFolder_, generation_); }
  // Runs the recovery role to its end; its status file's content.
  std::string recover(int64_t lockMs, int64_t cleanupMs, const std::string& folder = "",
                      const std::string& status = "") {
    // Empty folder or status arguments select the regular paths. The call blocks until the
    // recovery ends, so tests that must act while it is running launch it themselves.
    win::HANDLE r =
        launch({"-tunnel-recovery", folder.empty() ? runFolder_ : folder, "-status",
                status.empty() ? recoveryStatus() : status, "-recovery-lock-timeout-ms",
                std::to_string(lockMs), "-recovery-cleanup-timeout-ms", std::to_string(cleanupMs)},
               true);
    EXPECT_TRUE(ended(r));
    std::ifstream in(status.empty() ? recoveryStatus() : status, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  bool mutexExists() const {
    // Opens and never creates, so asking does not bring the mutex into existence. mutexFree is no
    // substitute where the question is whether the role touched the mutex at all.
    win::uniqueHandle h(win::OpenMutexW(win::SYNCHRONIZE, win::FALSE,
                                        wide(std::string(tunnelWorkerMutexName)).c_str()));
    return h.ok();
  }
};

TEST_F(RecoveryRole, StageLimits) {
  struct row {
    int64_t lockMs, cleanupMs;
    const char* want;
  };
  // The upper bound is inclusive: 300000 ms passes for both stages, while 300001 is refused. Zero
  // and negative values are refused as well, and the message names the stage at fault along with
  // the value it was given.
  const row rows[] = {
      {0, 1000, "down-error: некорректный тайм-аут этапа ожидания блокировки: 0 мс"},
      {300001, 1000, "down-error: некорректный тайм-аут этапа ожидания блокировки: 300001 мс"},
      {1000, -5, "down-error: некорректный тайм-аут этапа очистки сети: -5 мс"},
      {300000, 300000, "down"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.want);
    EXPECT_EQ(recover(r.lockMs, r.cleanupMs), r.want);
  }
}

TEST_F(RecoveryRole, RemovesOnlyTheTemporariesAKilledWorkerLeft) {
  runFolderLeftovers folder(root_, runFolder_);
  std::string killed = killWorkerMidStatus(
      root_, [&] { return worker(win::GetCurrentProcessId()); }, folder);
  ASSERT_FALSE(killed.empty());
  auto gone = folder.plant(killed);
  auto before = folder.temporaries();
  // The sweep belongs to the recovery as well as to a worker's start. With no other damage
  // present, leftovers the sweep may not or cannot remove must not turn the result into an error.
  EXPECT_EQ(recover(1000, 5000), "down");
  folder.expectSweptOnly(before, gone);
}

TEST_F(RecoveryRole, UntrustedPathsWriteNothing) {
  fs::path other = root_ / "other";
  fs::create_directories(other);
  struct row {
    const char* name;
    std::string folder, status;
  };
  // Each row spoils one thing: the status file's folder, the length of the generation in its name,
  // or the run folder itself. In the last row the status path is the regular one, yet it no longer
  // lies in the folder that was passed.
  const row rows[] = {
      {"status outside the folder", runFolder_,
       (other / ("recovery-status-" + generation_ + ".txt")).string()},
      {"three characters", runFolder_, runFolderFile(runFolder_, "recovery-status-abc.txt")},
      {"other folder", other.string(), recoveryStatus()},
  };
  // A refused start must not even open the diagnostic log, which shows that the paths are checked
  // before any side effect. The rows share one namespace, so a file left by an earlier row would
  // also show up in the later ones.
  auto log = root_ / "AppData/Roaming/Tessaline/diagnostic.log";
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(recover(1000, 1000, r.folder, r.status), "");
    EXPECT_FALSE(fs::exists(r.status));
    EXPECT_FALSE(fs::exists(log));
    EXPECT_FALSE(mutexExists());
  }
}

TEST_F(RecoveryRole, HeldMutexAndLeftoverLeakState) {
  ASSERT_FALSE(winsim::sim::setCurrentProcessElevated(true));
  {
    std::promise<void> taken, done;
    // A Windows mutex belongs to the thread that took it, so the holder both acquires and releases
    // it on its own thread. The first promise guarantees that it is taken before the recovery
    // starts, and the second keeps it taken until the recovery has given up.
    std::thread holder([&] {
      auto lock = acquireTunnelWorkerLock(0ms);
      taken.set_value();
      done.get_future().wait();
    });
    taken.get_future().wait();
    EXPECT_EQ(recover(200, 1000),
              "down-error: предыдущий VPN-worker не завершился за 200ms; подключение остановлено "
              "без изменения маршрутов");
    // Has to come before the join: the holder waits for this promise, and joining first would
    // never return.
    done.set_value();
    holder.join();
  }
  ASSERT_FALSE(winsim::sim::setCurrentProcessElevated(false));
  std::string leak = runFolderFile(runFolder_, leakStateFileName);
  std::ofstream(leak) << "{";  // damaged: recovery keeps it
  EXPECT_EQ(recover(1000, 5000).rfind("down-error: очистка VPN-туннеля не завершена: ", 0), 0u);
  EXPECT_TRUE(fs::exists(leak));
  EXPECT_TRUE(mutexFree());
}

TEST_F(RecoveryRole, LeakStateRecoveryPastItsLimitLeavesTheMutexAbandoned) {
  ASSERT_FALSE(winsim::sim::setCurrentProcessElevated(true));
  struct unelevateOnExit {
    ~unelevateOnExit() { (void)winsim::sim::setCurrentProcessElevated(false); }
  } unelevate;
  // A worker died with its kill switch on: the default route is gone and
  // recorded, and putting it back then hangs in the kernel.
  auto route = getDefaultRoute();
  ASSERT_TRUE(route.ok()) << route.error().message();
  leakState s;
  s.ipv4Blocked = true;
  s.gatewayV4 = {route->luid, route->nextHop, route->routeMetric, route->networkGUID};
  s.gatewaysV4 = {s.gatewayV4};
  // The route is read and recorded before it is deleted below. In the other order there would be
  // no default route left to describe, and the recovery would have nothing to put back.
  ASSERT_FALSE(persistLeakState(runFolder_, true, s));
  auto ip = ipHelper();
  auto table = ip->forwardTable(familyIPv4);
  ASSERT_TRUE(table.ok());
  int deleted = 0;
  for (const auto& row : *table) {
    // A prefix length of 0 is the default route. The interface is matched too, so only the
    // recorded route goes, and the count of one confirms the table was as assumed.
    if (row.InterfaceLuid.Value == route->luid && row.DestinationPrefix.PrefixLength == 0) {
      ASSERT_FALSE(ip->deleteForwardRow(row));
      ++deleted;
    }
  }
  ASSERT_EQ(deleted, 1);
  winsim::netfaults::Delay stuck;
  stuck.call = "CreateIpForwardEntry2";
  stuck.release = "stuck-restore";
  stuck.ignoreContext = true;
  ASSERT_FALSE(winsim::netfaults::delayCall(stuck));
  struct releaseOnExit {
    ~releaseOnExit() {
      (void)winsim::netfaults::releaseDelay("stuck-restore");
      (void)winsim::netfaults::clearAll();
    }
  } releaser;

  // Launched directly because recover would block until the process ends, while the mutex must be
  // opened during the hang. The clean-up limit of 300 ms is short on purpose; the delayed call
  // ignores it, so only the process's end can stop the work.
  win::HANDLE r =
      launch({"-tunnel-recovery", runFolder_, "-status", recoveryStatus(),
              "-recovery-lock-timeout-ms", "5000", "-recovery-cleanup-timeout-ms", "300"},
             true);
  auto entered = winsim::netfaults::waitDelayEntered("stuck-restore", 15s);
  ASSERT_TRUE(entered.ok() && *entered) << "the recovery never reached the route restore";
  win::uniqueHandle mutex(win::OpenMutexW(win::SYNCHRONIZE | win::MUTEX_MODIFY_STATE, win::FALSE,
                                          wide(std::string(tunnelWorkerMutexName)).c_str()));
  ASSERT_TRUE(mutex.ok()) << win::GetLastError();
  ASSERT_TRUE(ended(r));
  std::ifstream in(recoveryStatus(), std::ios::binary);
  std::string status(std::istreambuf_iterator<char>(in), {});
  EXPECT_EQ(status.rfind("down-error: " + errTunnelCleanupIncomplete.message() +
                             ": истекло время аварийного восстановления сети: ",
                         0),
            0u)
      << status;
  EXPECT_EQ(win::WaitForSingleObject(mutex.get(), 0), win::WAIT_ABANDONED);
  win::ReleaseMutex(mutex.get());
  // The route was not restored, so its record must survive; without it a later recovery could not
  // know what to put back.
  EXPECT_TRUE(fs::exists(runFolderFile(runFolder_, leakStateFileName)));
}

}  // namespace
}  // namespace tessaline

namespace tessaline {
namespace {

TEST_F(RecoveryRole, NothingToRepairReportsStartingThenDown) {
  ASSERT_FALSE(winsim::sim::setCurrentProcessElevated(true));
  std::promise<void> taken, done;
  std::thread holder([&] {
    auto lock = acquireTunnelWorkerLock(0ms);
    taken.set_value();
    done.get_future().wait();
  });
  taken.get_future().wait();
  // The held mutex keeps the recovery at its first line until it is let go.
  win::HANDLE r =
      launch({"-tunnel-recovery", runFolder_, "-status", recoveryStatus(),
              "-recovery-lock-timeout-ms", "60000", "-recovery-cleanup-timeout-ms", "5000"},
             true);
  auto line = [&] {
    std::ifstream in(recoveryStatus(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto until = std::chrono::steady_clock::now() + 60s;
  while (line() != "starting: восстанавливаю маршруты, DNS и VPN-адаптеры" &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  // The loop also ends when its 60 s run out, so the status is checked once more before the mutex
  // is let go.
  EXPECT_EQ(line(), "starting: восстанавливаю маршруты, DNS и VPN-адаптеры");
  done.set_value();
  holder.join();
  ASSERT_FALSE(winsim::sim::setCurrentProcessElevated(false));
  ASSERT_TRUE(ended(r));
  EXPECT_EQ(line(), "down");
  EXPECT_TRUE(mutexFree());
}

TEST_F(RecoveryRole, StrongerStopRepairsThroughTheRecovery) {
  // A worker that left its "up" behind and died once asked to stop.
  win::HANDLE w = launch({"-script", status_, marker_, eventName("progress"), "status=up: node",
                          "await-marker-gone", "die"},
                         false);
  // The stop must find a worker that has reported up, because the retry reads this status and logs
  // it as the state.
  ASSERT_TRUE(statusBecomes("up: node"));
  tunnelWorker t;
  t.runMarkerPath = marker_;
  t.statusPath = status_;
  t.statsPath = workerStatsPath(runFolder_, generation_);
  t.speedRequestPath = speedRequestPath(runFolder_, generation_);
  t.speedResultPath = speedResultPath(runFolder_, generation_);
  std::ofstream(t.statsPath) << "rx=1\ntx=2\nvpn_ip=\n";
  // The worker structure owns and closes its handle, so it gets a second one to the same process
  // and not the handle launch returned.
  t.workerProcess = win::uniqueHandle(
      win::OpenProcess(win::PROCESS_ALL_ACCESS, win::FALSE, win::GetProcessId(w)));
  // Taken after the scripted worker was launched, so the one further prompt belongs to the
  // recovery.
  uint64_t prompts = winsim::sim::uacPromptsShown();
  base::Error err = retryStopWithRecoveryOwned(&t, 20s, nullptr);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(winsim::sim::uacPromptsShown(), prompts + 1);
  EXPECT_FALSE(t.workerProcess.ok());
  for (const auto& p : tunnelEvidencePaths(t)) EXPECT_FALSE(fs::exists(p)) << p;
  // The recovery's own status goes after its confirmed end.
  for (const auto& e : fs::directory_iterator(runFolder_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with("recovery-status-")) << e.path();
  }
  auto log = logMessages();
  // The budget is nine tenths of what the status read left of the 20 s.
  EXPECT_NE(std::find_if(log.begin(), log.end(),
                         [](const std::string& m) {
                           // With nothing spent on the read, 20 s times 0.9 gives 18s. If the read
                           // took 50 ms, 19.95 s times 0.9 is 17.955 s, which the 17.9 prefix
                           // accepts. Reads of up to about 0.11 s pass this way.
                           const std::string head =
                               "manual disconnect retry requires bounded recovery; state=up "
                               "timeout=";
                           return m == head + "18s" || m.starts_with(head + "17.9");
                         }),
            log.end());
  EXPECT_NE(std::find(log.begin(), log.end(), "manual disconnect retry recovery confirmed"),
            log.end());
  EXPECT_TRUE(mutexFree());
}

}  // namespace
}  // namespace tessaline

namespace tessaline {
namespace {

TEST_F(RecoveryRole, StaleAdapterOfAKilledWorkerIsRepaired) {
  win::uniqueHandle ready(
      win::CreateEventW(nullptr, win::TRUE, win::FALSE, wide(eventName("adapter")).c_str()));
  std::string luidFile = (root_ / "luid").string();
  win::HANDLE w = launch({"-adapter-leave", luidFile, eventName("adapter")}, true);
  // Waiting on the process too makes an early death fail at once: it returns the second index, not
  // WAIT_OBJECT_0. Without it the test would sit out the full minute.
  win::HANDLE hs[] = {ready.get(), w};
  ASSERT_EQ(win::WaitForMultipleObjects(2, hs, win::FALSE, 60000), win::WAIT_OBJECT_0);
  uint64_t luid = 0;
  std::ifstream(luidFile) >> luid;
  ASSERT_NE(luid, 0u);
  // A failed table read gives -1, which matches neither the 1 expected before the recovery nor the
  // 0 expected after it, so an error cannot pass for an empty adapter.
  auto addressCount = [luid] {
    auto table = ipHelper()->unicastAddressTable(familyIPv4);
    EXPECT_TRUE(table.ok());
    return table.ok() ? std::count_if(table->begin(), table->end(),
                                      [luid](const win::MIB_UNICASTIPADDRESS_ROW& a) {
                                        return a.InterfaceLuid.Value == luid;
                                      })
                      : -1;
  };
  ASSERT_EQ(addressCount(), 1);
  // Terminated from outside, so the process gets no chance to remove its address or DNS servers.
  // What the recovery then finds is what a crash leaves.
  ASSERT_TRUE(win::TerminateProcess(w, 9));
  ASSERT_TRUE(ended(w));

  EXPECT_EQ(recover(1000, 5000), "down");
  EXPECT_EQ(addressCount(), 0);
  auto dns = ipHelper()->adapterDNSServers(luid);
  ASSERT_TRUE(dns.ok()) << dns.error().message();
  EXPECT_TRUE(dns->empty());
  // The host's netsh took the adapter down.
  auto row = ipHelper()->ifRow(luid);
  ASSERT_TRUE(row.ok()) << row.error().message();
  EXPECT_EQ(row->OperStatus, win::IfOperStatusDown);
  auto log = logMessages();
  EXPECT_NE(std::find_if(log.begin(), log.end(),
                         [](const std::string& m) {
                           return m.starts_with(
                               "stale tunnel adapter ownership confirmed; "
                               "interface=\"KorvestaneApps-1a2c-7\" ");
                         }),
            log.end());
  EXPECT_TRUE(mutexFree());
}

}  // namespace
}  // namespace tessaline
