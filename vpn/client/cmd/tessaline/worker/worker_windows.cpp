/*
 * Runs the elevated worker from path validation to its exit steps. startUp watches the parent,
 * receives the configuration, takes the worker mutex and repairs the network; only then does
 * workerBody enter the connection phase. A workerRun shared by reference carries the status path,
 * watch, mutex and first fault between these steps and the exit steps. Outcomes reach the client
 * through the status file, not the exit code, which is 0 on every path.
 */
#include "vpn/client/cmd/tessaline/worker/worker_windows.h"

#include <chrono>
#include <exception>
#include <optional>

#include "base/context.h"
#include "base/exit_steps.h"
#include "base/format.h"
#include "platform/win/processthreadsapi.h"
#include "platform/win/securitybaseapi.h"
#include "platform/win/synchapi.h"
#include "platform/win/unique_handle.h"
#include "vpn/client/cmd/tessaline/common/local_files.h"
#include "vpn/client/cmd/tessaline/common/run_marker.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_recovery_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/managed_adapters_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/resolver_flush_windows.h"
#include "vpn/client/cmd/tessaline/speedtest/speed_test_paths.h"
#include "vpn/client/cmd/tessaline/tunnel/approuter/dns_routing_journal_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/approuter/engine_tun_windows.h"
#include "vpn/client/cmd/tessaline/worker/parent_watch_windows.h"
#include "vpn/client/cmd/tessaline/worker/recovery_cleanup_windows.h"
#include "vpn/client/cmd/tessaline/worker/run_folder_temporaries_windows.h"
#include "vpn/client/cmd/tessaline/worker/run_folder_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_connect_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_loop_ops_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_mutex_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_paths_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_pipe_receive_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_speed_test_windows.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;

constexpr auto configWait = 90s;
constexpr auto mutexWait = 30s;
constexpr auto startupCleanupLimit = 4s;

// Any failure to open or query the token reads as not elevated; the result is only logged.
bool ownTokenElevated() {
  win::HANDLE token = nullptr;
  if (!win::OpenProcessToken(win::GetCurrentProcess(), win::TOKEN_QUERY, &token)) return false;
  win::uniqueHandle owned(token);
  win::TOKEN_ELEVATION e{};
  win::DWORD n = 0;
  return win::GetTokenInformation(token, win::TokenElevation, &e, sizeof e, &n) &&
         e.TokenIsElevated != 0;
}

void logSecurityContext() {
  win::DWORD session = 0;
  bool failed = !win::ProcessIdToSessionId(win::GetCurrentProcessId(), &session);
  diagnosticLogf("worker security context; elevated=%t windows_session=%d session_query_error=%t",
                 ownTokenElevated(), static_cast<uint64_t>(session), failed);
}

// Everything runWorker keeps between its steps and its exit steps.
struct workerRun {
  std::string statusPath;
  std::optional<stopParentWatch> stopWatch;
  std::optional<tunnelWorkerLock> lock;
  bool releaseAtExit = false;
  std::optional<std::string> fault;

  // A failed write is logged and not returned, so callers go on as if the status had been
  // published.
  void publish(const std::string& text) {
    diagnosticLogf("tunnel status: %s", text);
    if (base::Error err = writeWorkerStatusAtomic(statusPath, text)) {
      diagnosticLogf("tunnel status publication failed; status=%q error=%v", text, err);
    }
  }
  // The reset makes a second call do nothing, which matters because both finish and an exit step
  // call this.
  void stopParentWatchOnce() {
    if (!stopWatch) return;
    (*stopWatch)();
    stopWatch.reset();
  }
  // Empties the lock as well, so a later call from the exit step finds nothing to release.
  void releaseMutex() {
    if (lock) lock->release();
    lock.reset();
  }
  // Close threads may still change the network: no successor before the
  // process has ended.
  void keepMutex() {
    // Cleared so that the "release worker mutex" exit step leaves the lock alone.
    releaseAtExit = false;
    if (lock) lock->keepUntilProcessEnds();
  }
  // Every terminal status after the mutex was taken comes through here.
  void finish(const std::string& text) {
    // The order matters: the watch ends and the mutex is released before the text appears, so a
    // client that reacts to the final status with a new worker does not find this mutex still
    // held.
    stopParentWatchOnce();
    releaseMutex();
    publish(text);
  }
};

// A client that ended during the receive may fail the receive (its session
// or its pipe gone) before the parent watch deletes the marker; that is the
// stop request all the same.
bool parentEnded(uint32_t parentPid) {
  auto process = openParentProcess()(parentPid);
  // Windows reports an invalid parameter when no process has this id, which means the parent is
  // gone. Any other open error proves nothing and counts as still running.
  if (!process.ok()) return base::winErrorCode(process.error()) == win::ERROR_INVALID_PARAMETER;
  return win::WaitForSingleObject(process->get(), 0) == win::WAIT_OBJECT_0;
}

bool stopRequestedDuringReceive(const base::Error& err, uint32_t parentPid) {
  return base::is(err, errWorkerStopRequested) || parentEnded(parentPid);
}

// Hands the stale adapter clean-up and the leak-state recovery to one ordered routine, which gets
// the context with the time limit.
base::Error startupCleanup(const base::ContextPtr& ctx, const std::string& runFolder) {
  return orderedTunnelRecoveryCleanup(ctx, cleanupStaleDirectTunInterfacesContext,
                                      [runFolder] { return recoverLeakState(runFolder); });
}

// Watches the parent, receives the configuration, takes the worker mutex and
// repairs what an earlier run left on the network, publishing each stage;
// the received configuration, none when the worker has to end.
std::optional<workerConfig> startUp(workerRun& run, const std::string& pipeName,
                                    const std::string& runMarkerPath, const std::string& runFolder,
                                    uint32_t parentPid, base::ExitSteps& exits) {
  // Without a watch the worker would not notice its client's end, so it stops before receiving
  // anything.
  auto watch = watchWorkerParent(parentPid, runMarkerPath);
  if (!watch.ok()) {
    run.publish("error: " + watch.error().message());
    return std::nullopt;
  }
  run.stopWatch = std::move(*watch);
  exits.push("stop parent watch", [&run] {
    run.stopParentWatchOnce();
    return base::Error();
  });
  run.publish("starting: проверяю защищённый канал конфигурации");
  auto config =
      receiveWorkerConfigUntilWithPolicy(pipeName, parentPid, runMarkerPath, configWait, true);
  // The mutex is not yet held and the network recovery has not begun, so a stop request can be
  // answered with a plain "down"; other failures give "error:".
  if (!config.ok()) {
    run.stopParentWatchOnce();
    run.publish(stopRequestedDuringReceive(config.error(), parentPid)
                    ? "down"
                    : "error: " + config.error().message());
    return std::nullopt;
  }
  run.publish("starting: проверяю предыдущий VPN-worker");
  // Waits up to 30 s for an earlier worker to let go. A failure here ends the start before the
  // network is touched.
  auto lock = acquireTunnelWorkerLock(mutexWait);
  if (!lock.ok()) {
    run.publish("error: " + lock.error().message());
    return std::nullopt;
  }
  run.lock.emplace(std::move(*lock));
  // From here on the exit step gives the mutex back unless a path below or keepMutex clears the
  // flag.
  run.releaseAtExit = true;
  // Under the mutex no earlier worker is writing any more.
  sweepStaleWorkerTemporaries(runFolder);
  exits.push("release worker mutex", [&run] {
    if (run.releaseAtExit) run.releaseMutex();
    return base::Error();
  });
  auto [ctx, release] = base::withTimeout(base::background(), startupCleanupLimit);
  // The folder is captured by value because the clean-up may outlive this call when the 4 s run
  // out, and a reference would then dangle.
  auto [err, completed] = boundedTunnelRecoveryCleanup(
      ctx, [runFolder](const base::ContextPtr& c) { return startupCleanup(c, runFolder); });
  release();
  if (!completed) {
    // finish is not used here, since it would release the mutex while the clean-up may still be
    // changing the network.
    run.stopParentWatchOnce();
    run.releaseAtExit = false;
    // The clean-up may still be at work: the mutex stays held until the
    // process ends and Windows marks it abandoned.
    run.lock->keepUntilProcessEnds();
    run.publish("down-error: " +
                base::errorf("%w: истекло время восстановления сети перед подключением: %v",
                             errTunnelCleanupIncomplete, err)
                    .message());
    return std::nullopt;
  }
  // The clean-up has returned, though with an error, so nothing is left running and finish may
  // release the mutex before it publishes.
  if (err) {
    run.finish("down-error: " +
               base::errorf("%w: не завершено восстановление сети перед подключением: %v",
                            errTunnelCleanupIncomplete, err)
                   .message());
    return std::nullopt;
  }
  diagnosticLogf(
      "worker startup network recovery completed; elevation=shared_with_tunnel "
      "behavior=single_uac");
  flushWindowsDNSResolverCacheBestEffort("worker-start-after-network-recovery");
  run.publish("starting: VPN-worker запущен, подготавливаю туннель");
  return std::move(*config);
}

void workerBody(workerRun& run, const std::string& pipeName, const workerConnectionPaths& paths,
                const workerSpeedTestFiles& speedTest, uint32_t parentPid, base::ExitSteps& exits) {
  auto received = startUp(run, pipeName, paths.runMarker, paths.runFolder, parentPid, exits);
  // startUp has already published the final status on each path that returns no configuration.
  if (!received) return;
  workerPublishers out;
  // These callbacks refer to run, which lives in runWorker until its exit steps are done.
  out.publish = [&run](const std::string& text) { run.publish(text); };
  out.finish = [&run](const std::string& text) { run.finish(text); };
  out.keepMutex = [&run] { run.keepMutex(); };
  workerLoopOps ops = defaultWorkerLoopOps();
  ops.speedTest = workerSpeedTestSlots(speedTest);
  runConnectionPhase(std::move(ops), std::move(out), paths, *received, exits,
                     [&run](const std::string& fault) {
                       // Keeps the first fault reported, as later ones may only follow from it.
                       if (!run.fault) run.fault = fault;
                     });
}

}  // namespace

int runWorker(const std::string& pipeName, const std::string& statusPath,
              const std::string& runMarkerPath, const std::string& statsPath, uint64_t parentPid) {
  logSecurityContext();
  auto runFolder = validateWorkerPaths(pipeName, statusPath, runMarkerPath, statsPath);
  // Rejected paths are not written to, so the reason appears in the log alone and no status is
  // published.
  if (!runFolder.ok()) {
    diagnosticLogf("worker IPC validation failed: %v", runFolder.error());
    return 0;
  }
  // The engine's file log becomes the journal, and its TUN inbound opens our
  // adapters, before any router can start.
  installDNSRoutingJournal(*runFolder);
  registerEngineTunOpener();
  auto speedTest = workerSpeedTestPaths(statsPath);
  if (!speedTest.ok()) {
    diagnosticLogf("worker speed test IPC validation failed: %v", speedTest.error());
    return 0;
  }
  workerRun run{statusPath};
  base::ExitSteps exits;
  // The exit steps are registered before the body starts, so the files are removed even if it
  // throws.
  exits.push("delete speed test request", [&] { return deleteFile(speedTest->request); });
  exits.push("delete speed test result", [&] { return deleteFile(speedTest->result); });
  exits.push("fault handler", [&] {
    // Runs after any end of the body but acts only on a recorded fault, which it turns into
    // "down-error:" so the client does not take the end for a clean one.
    if (run.fault) {
      diagnosticLogf("worker panic: %v", *run.fault);
      run.publish("down-error: аварийное завершение VPN-worker: " + *run.fault);
    }
    return base::Error();
  });
  exits.push("delete run marker", [&] { return deleteFile(runMarkerPath); });
  // A process id beyond 32 bits names no process the watch could open.
  uint32_t parent = parentPid > UINT32_MAX ? 0 : static_cast<uint32_t>(parentPid);
  // Exceptions are recorded as the fault rather than passed on, so the exit steps below still run.
  // This covers the calling thread only; the connection phase gets a callback for its own faults.
  try {
    workerBody(run, pipeName, workerConnectionPaths{*runFolder, runMarkerPath, statsPath},
               *speedTest, parent, exits);
  } catch (const std::exception& e) {
    run.fault = e.what();
  } catch (...) {
    run.fault = "unknown fault";
  }
  (void)exits.runAll();
  return 0;
}

}  // namespace tessaline
