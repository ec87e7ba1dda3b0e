// The client's launch of the elevated worker, process against process: the
// real worker from this binary, "runas" through the simulated host's UAC, in
// a testbed namespace; and the started worker's handle against children
// whose end and status the test decides.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "control_fixture.h"
#include "platform/win/fileapi.h"
#include "platform/win/winuser_session.h"
#include "platform/winsim/sim_control.h"
#include "testbed/topology/topology.h"
#include "vpn/client/cmd/tessaline/worker/elevated_launch_windows.h"
#include "vpn/client/cmd/tessaline/worker/run_folder_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_errors.h"
#include "vpn/client/cmd/tessaline/worker/worker_launch_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_mutex_windows.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Fills only the AmneziaWG fields and leaves the rest at their defaults. That is enough for the
// launch to reach the real worker, whose bring-up then refuses the server because it does not
// permit a full IPv4 tunnel. The name serves as both ServerName and ServerID, and it appears in
// the expected error texts.
serverConfig awgServer(const std::string& name) {
  serverConfig s;
  s.ServerName = name;
  s.ServerID = name;
  s.AmneziaWGEndpoint = "203.0.113.7:51820";
  s.AmneziaWGAddress = "10.8.0.2/32";
  s.AmneziaWGServerPublicKey = "cHVibGljLWtleS1wdWJsaWMta2V5LXB1YmxpYy1rZXk=";
  s.WGPrivateKey = "cHNmooS5VC3oSSjtgKTomaC0UO9mZXwhmEXgukE0YD4=";
  s.AmneziaWG.H1 = "1";
  s.AmneziaWG.H2 = "2";
  s.AmneziaWG.H3 = "3";
  s.AmneziaWG.H4 = "4";
  return s;
}

// The process-wide launch operations, restored after each test.
class launchOpsScope {
 public:
  // Copies the whole set of operations, so a test may replace any of them without undoing it by
  // hand.
  launchOpsScope() : saved_(workerLaunchOperations()) {}
  ~launchOpsScope() { workerLaunchOperations() = saved_; }

 private:
  workerLaunchOps saved_;
};

// Runs startTunnelCancelable inside the test process and records what it launches. The hook set in
// SetUp keeps each command line and the process ID of each launch that succeeded. The helpers then
// use these records to check that a failed launch left no process, no run file and no held lock.
class Launch : public testing::namespaceHostFixture {
 protected:
  void SetUp() override {
    namespaceHostFixture::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // checked here before the hooks are installed.
    if (IsSkipped() || HasFatalFailure()) return;
    // Every launch's command line, to find the generation it used.
    workerLaunchOperations().shellExecuteElevated =
        [this](std::string_view exe, std::string_view params, win::HWND owner) {
          // Recorded before the launch, so a refused prompt still leaves its command line here,
          // while pids_ gets an entry only on success. The two lists can therefore differ in
          // length.
          launchedParams_.emplace_back(params);
          auto r = shellExecuteElevatedOwned(exe, params, owner);
          if (r.ok()) pids_.push_back(win::GetProcessId(r->get()));
          return r;
        };
  }
  // Runs before the base TearDown, so that no launched worker is still running while the host is
  // taken down.
  void TearDown() override {
    // A worker the launch left running is ended like the fixture's children.
    for (win::DWORD pid : pids_) {
      win::uniqueHandle p(win::OpenProcess(win::PROCESS_ALL_ACCESS, win::FALSE, pid));
      // A zero wait only asks for the state: a time-out means the process is still running. An ID
      // that can no longer be opened is skipped.
      if (p.ok() && win::WaitForSingleObject(p.get(), 0) == win::WAIT_TIMEOUT) {
        win::TerminateProcess(p.get(), 1);
        win::WaitForSingleObject(p.get(), 10000);
      }
    }
    namespaceHostFixture::TearDown();
  }

  base::Result<std::shared_ptr<tunnel>> start(const base::ContextPtr& cancel = nullptr) {
    return startTunnelCancelable("amneziawg", {}, "auto", false, nullptr, awgServer("node"),
                                 cancel);
  }
  std::vector<std::string> runFolderFiles() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(runFolder_)) out.push_back(e.path().filename());
    return out;
  }
  // True if some message starts with the prefix; whatever follows it in the message is ignored.
  bool logged(const std::string& prefix) const {
    auto log = logMessages();
    return std::any_of(log.begin(), log.end(),
                       [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }
  // Tries the lock as an elevated process, then drops elevation again so that later launches still
  // come from an ordinary client. The zero limit makes a held lock show as false at once. The
  // setters return an error value, so false means success.
  bool mutexFree() {
    EXPECT_FALSE(winsim::sim::setCurrentProcessElevated(true));
    auto lock = acquireTunnelWorkerLock(0ms);
    EXPECT_FALSE(winsim::sim::setCurrentProcessElevated(false));
    return lock.ok();
  }
  // Whether every launched worker process has ended.
  bool workersEnded() const {
    // A process that cannot be opened counts as ended. With no recorded process the answer is
    // true, as after a refused prompt.
    for (win::DWORD pid : pids_) {
      win::uniqueHandle p(win::OpenProcess(win::SYNCHRONIZE, win::FALSE, pid));
      if (p.ok() && win::WaitForSingleObject(p.get(), 0) == win::WAIT_TIMEOUT) return false;
    }
    return true;
  }

  // As a member it is constructed before SetUp installs the recording hook, so what it saves and
  // later restores are the operations without that hook.
  launchOpsScope opsScope_;
  std::vector<std::string> launchedParams_;
  std::vector<win::DWORD> pids_;
};

TEST_F(Launch, RealWorkerFailsWithExactlyItsReason) {
  // The worker ended its attempt: the abort only awaits its process.
  std::atomic<int> exitWaits{0};
  auto& ops = workerLaunchOperations();
  // The init-capture copies the current operation before the assignment replaces it. Calling
  // through ops inside the lambda instead would make it call itself forever.
  ops.waitForWorkerProcessExit = [&, inner = ops.waitForWorkerProcessExit](
                                     tunnel& t, std::chrono::milliseconds l) {
    ++exitWaits;
    return inner(t, l);
  };
  // Kill switch off: no scoped transition guard, so the worker goes from
  // pinning to the bring-up, which refuses this server before any change.
  fs::create_directories(root_ / "AppData/Roaming/Tessaline");
  // The temporary stream closes at the end of this statement, so the settings are completely
  // written before start() runs.
  std::ofstream(root_ / "AppData/Roaming/Tessaline/settings.json") << R"({"kill_switch": false})";
  // The counter runs on across launches, so the tests compare it with its value beforehand instead
  // of with a fixed number.
  uint64_t prompts = winsim::sim::uacPromptsShown();
  auto t = start();
  ASSERT_FALSE(t.ok());
  // The reason alone: nothing joined, the teardown was confirmed.
  EXPECT_EQ(t.error().message(), "node · AmneziaWG 2.0: сервер не разрешает полный IPv4-туннель");
  EXPECT_FALSE(base::is(t.error(), errWorkerTeardownUnconfirmed));
  EXPECT_EQ(winsim::sim::uacPromptsShown(), prompts + 1);
  // One wait means the abort awaited the worker's process exactly once, without a second round of
  // teardown.
  EXPECT_EQ(exitWaits, 1);
  EXPECT_TRUE(workersEnded());
  EXPECT_TRUE(runFolderFiles().empty());
  EXPECT_TRUE(mutexFree());
  ASSERT_EQ(launchedParams_.size(), 1u);
  EXPECT_TRUE(logged("UAC worker launched; worker_pid=" + std::to_string(pids_.at(0))));
  EXPECT_TRUE(
      logged("worker configuration handoff ready; worker_pid=" + std::to_string(pids_.at(0))));
  EXPECT_TRUE(logged("worker startup network recovery completed"));
  // The pipe went with the launch.
  std::string params = launchedParams_[0];
  // The command line opens with -tunnel-worker, which is 14 characters, then a space and a quote,
  // so the pipe name starts at offset 16 and runs to the next quote.
  std::string pipe = params.substr(16, params.find('"', 16) - 16);
  // Guards the fixed offset above. If the command line changed shape, the slice would be some
  // other text, and opening that would also report "not found", letting the check below pass for
  // the wrong reason.
  ASSERT_EQ(pipe.rfind(workerPipePrefix, 0), 0u) << params;
  win::uniqueHandle h(win::CreateFileW(testing::wide(pipe).c_str(), win::GENERIC_READ, 0, nullptr,
                                       win::OPEN_EXISTING, 0, nullptr));
  EXPECT_FALSE(h.ok());
  // "Not found" means that no instance of the pipe exists. A pipe still there but occupied would
  // fail with a different code.
  EXPECT_EQ(win::GetLastError(), win::ERROR_FILE_NOT_FOUND);
}

TEST_F(Launch, RefusedOrWrongWorkerLeavesNothing) {
  struct row {
    const char* name;
    // ASSERT inside these lambdas returns from the lambda alone, so a failed arrangement is
    // recorded but the row goes on.
    std::function<void()> arrange;
    std::string want;
  };
  // The last row needs the real session number, both to pick a different one and to build the
  // text. From session 1, for example, the worker lands in session 4 and the message ends with "(4
  // вместо 1)".
  win::DWORD session = 0;
  ASSERT_TRUE(win::ProcessIdToSessionId(win::GetCurrentProcessId(), &session));
  const row rows[] = {
      {"UAC refused",
       [] { ASSERT_FALSE(winsim::sim::setUacAnswer(winsim::sim::UacAnswer::refuse)); },
       "запрос UAC отменён пользователем: " + base::winError(win::ERROR_CANCELLED).message()},
      {"accepted, not elevated",
       [] { ASSERT_FALSE(winsim::sim::setUacAnswer(winsim::sim::UacAnswer::acceptUnelevated)); },
       "VPN-worker запущен без административных прав"},
      {"other session", [&] { ASSERT_FALSE(winsim::sim::setNextElevatedSession(session + 3)); },
       "VPN-worker запущен в другом Windows-сеансе (" + std::to_string(session + 3) + " вместо " +
           std::to_string(session) + ")"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // The UAC answer stays set until changed, so each row starts from acceptance. The session row
    // depends on this, as it sets only the session and would otherwise inherit the unelevated
    // answer of the row before it.
    ASSERT_FALSE(winsim::sim::setUacAnswer(winsim::sim::UacAnswer::accept));
    r.arrange();
    auto t = start();
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().message(), r.want);
    // The process IDs pile up over the rows, so later rows check the earlier workers again.
    EXPECT_TRUE(workersEnded());
    EXPECT_TRUE(runFolderFiles().empty());
  }
  ASSERT_FALSE(winsim::sim::setUacAnswer(winsim::sim::UacAnswer::accept));
}

TEST_F(Launch, CancelBeforeTheMarkerLeavesNothing) {
  auto [ctx, cancel] = base::withCancel(base::background());
  // Cancelled before start() is called, so the launch sees a finished context from its first look.
  // The unchanged prompt count below shows that the user was never asked.
  cancel();
  uint64_t prompts = winsim::sim::uacPromptsShown();
  auto t = start(ctx);
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(base::is(t.error(), errConnectionCancelledByUser));
  EXPECT_TRUE(runFolderFiles().empty());
  EXPECT_EQ(winsim::sim::uacPromptsShown(), prompts);
}

// The n-th double-quoted argument of a worker command line.
std::string quotedArg(const std::string& params, int n) {
  size_t at = 0;
  for (int i = 0; i <= n; ++i) at = params.find('"', at) + 1;
  return params.substr(at, params.find('"', at) - at);
}

TEST_F(Launch, CancelDuringTheHandoffStopsTheWorker) {
  auto [ctx, cancel] = base::withCancel(base::background());
  // The stand-in never connects; the user cancels as soon as it runs.
  workerLaunchOperations().shellExecuteElevated =
      [this, cancel = cancel](std::string_view exe, std::string_view params, win::HWND owner) {
        std::string p(params);
        launchedParams_.push_back(p);
        auto r = shellExecuteElevatedOwned(
            exe, "-await-marker \"" + quotedArg(p, 2) + "\" \"" + quotedArg(p, 1) + "\"", owner);
        // This hook replaces the one from SetUp, so it must record the process ID itself.
        // Otherwise workersEnded() would have nothing to check and TearDown could not end the
        // process.
        if (r.ok()) pids_.push_back(win::GetProcessId(r->get()));
        // Called while the launch is still inside its own operation, so the context is already
        // cancelled when the launch receives the process handle.
        cancel();
        return r;
      };
  auto t = start(ctx);
  ASSERT_FALSE(t.ok());
  // The cancellation alone: the stand-in confirmed its stop.
  EXPECT_TRUE(base::is(t.error(), errConnectionCancelledByUser));
  EXPECT_FALSE(base::is(t.error(), errWorkerTeardownUnconfirmed));
  EXPECT_TRUE(workersEnded());
  EXPECT_TRUE(runFolderFiles().empty());
}

TEST_F(Launch, UnsupportedTransportFailsBeforeAnyFile) {
  uint64_t prompts = winsim::sim::uacPromptsShown();
  auto t =
      startTunnelCancelable("reality", {}, "auto", false, nullptr, awgServer("Узел-1"), nullptr);
  ASSERT_FALSE(t.ok());
  // Both sides use the same display-name helpers, so this pins the server name and the wording
  // around the protocol, not the protocol's own name.
  EXPECT_EQ(t.error().message(), "сервер Узел-1 не поддерживает " +
                                     protocolDisplayName(normalizeProtocolMode("reality")));
  EXPECT_TRUE(runFolderFiles().empty());
  EXPECT_EQ(winsim::sim::uacPromptsShown(), prompts);
}

TEST_F(Launch, ClientKilledDuringTheConfigurationWaitStopsTheWorker) {
  // A stand-in client: the worker watches it and waits for its pipe.
  win::HANDLE client = launch({"600"}, false, "/bin/sleep");
  std::string generation = *newWorkerGeneration();
  std::string marker = runMarkerPath(runFolder_, generation);
  std::string status = workerStatusPath(runFolder_, generation);
  std::ofstream(marker) << "";
  win::HANDLE w = launch({"-tunnel-worker", workerPipeName(generation), "-status", status,
                          "-run-marker", marker, "-stats", workerStatsPath(runFolder_, generation),
                          "-parent-pid", std::to_string(win::GetProcessId(client))},
                         true);
  // Killed as early as the worker's first status, before or during its own
  // look at the client.
  auto until = std::chrono::steady_clock::now() + 60s;
  while (readWorkerStatus(status).empty() && std::chrono::steady_clock::now() < until) {
    // The pause between polls is a 5 ms wait on the worker itself, so a worker that dies without
    // writing a status ends the loop at once instead of using up the minute.
    if (win::WaitForSingleObject(w, 5) == win::WAIT_OBJECT_0) break;
  }
  ASSERT_TRUE(win::TerminateProcess(client, 9));
  ASSERT_EQ(win::WaitForSingleObject(w, 60000), win::WAIT_OBJECT_0);
  // A plain "down" and not a "down-error" text: losing the client counts as an ordinary stop.
  EXPECT_EQ(readWorkerStatus(status), "down");
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace tessaline
