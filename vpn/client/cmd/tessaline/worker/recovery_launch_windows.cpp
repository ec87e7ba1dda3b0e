#include "vpn/client/cmd/tessaline/worker/recovery_launch_windows.h"

#include <algorithm>

#include "base/format.h"
#include "vpn/client/cmd/tessaline/common/local_files.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/worker/elevated_launch_windows.h"
#include "vpn/client/cmd/tessaline/worker/replaceable_operation.h"
#include "vpn/client/cmd/tessaline/worker/run_folder_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_stop_windows.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

base::Result<std::string> hostExecutablePath() {
  auto path = runningExecutable();
  if (!path.ok()) return base::errorf("не удалось определить путь программы: %w", path.error());
  return path;
}

base::Result<win::uniqueHandle> hostShellExecuteElevated(const std::string& file,
                                                         const std::string& parameters,
                                                         win::HWND owner) {
  return shellExecuteElevatedOwned(file, parameters, owner);
}

milliseconds clampMs(milliseconds v, milliseconds lo, milliseconds hi) {
  return std::clamp(v, lo, hi);
}

base::Error defaultRecoveryLaunch(const std::string& runFolder, std::chrono::nanoseconds budget,
                                  win::HWND owner) {
  return launchElevatedTunnelRecoveryOwned(runFolder, budget, owner);
}

replaceableOperation<base::Error(const std::string&, std::chrono::nanoseconds, win::HWND)>&
launcherSlot() {
  static replaceableOperation<base::Error(const std::string&, std::chrono::nanoseconds, win::HWND)>
      slot(defaultRecoveryLaunch);
  return slot;
}

}  // namespace

base::Result<tunnelRecoveryLimits> splitTunnelRecoveryBudget(std::chrono::nanoseconds budget) {
  auto b = std::chrono::duration_cast<milliseconds>(budget);
  if (b < 4ms) return base::errorf("недостаточно времени на аварийное восстановление VPN: %s", b);
  milliseconds reserve = clampMs(b / 10, 1ms, 1000ms);
  milliseconds c = b - reserve;
  milliseconds cleanup = clampMs(c / 4, 1ms, 4000ms);
  return tunnelRecoveryLimits{c - cleanup, cleanup};
}

const elevatedLaunchOps& hostElevatedLaunchOps() {
  static const elevatedLaunchOps ops{hostExecutablePath, hostShellExecuteElevated};
  return ops;
}

base::Error launchElevatedTunnelRecoveryOwned(const std::string& runFolder,
                                              std::chrono::nanoseconds budget, win::HWND owner,
                                              const elevatedLaunchOps& ops,
                                              const workerWaitClock& clock) {
  if (budget <= 0ns) return base::newError("не осталось времени на аварийное восстановление VPN");
  auto limits = splitTunnelRecoveryBudget(budget);
  if (!limits.ok()) return limits.error();
  auto generation = newWorkerGeneration();
  if (!generation.ok()) return generation.error();
  std::string status = recoveryStatusPath(runFolder, *generation);
  (void)deleteFile(status);
  auto exe = ops.executablePath();
  if (!exe.ok()) return exe.error();
  // The paths are quoted and nothing else is escaped: a quote inside one
  // would let it add arguments of its own.
  if (runFolder.find('"') != std::string::npos) {
    return base::newError("рабочий каталог VPN содержит недопустимый символ \"");
  }
  std::string parameters = base::sprintf(
      "-tunnel-recovery \"%s\" -status \"%s\" -recovery-lock-timeout-ms %d "
      "-recovery-cleanup-timeout-ms %d",
      runFolder, status, limits->lock.count(), limits->cleanup.count());
  auto process = ops.shellExecuteElevatedOwned(*exe, parameters, owner);
  if (!process.ok()) return process.error();
  tunnelWorker recovery;
  recovery.workerProcess = std::move(*process);
  auto deadline = clock.now() + budget;
  if (base::Error err = waitForWorkerShutdown(status, budget, clock)) return err;
  auto left = deadline - clock.now();
  if (left <= 0ns) return base::newError("процесс аварийного восстановления VPN не завершился");
  if (base::Error err = waitForWorkerProcessExit(recovery, left, clock)) return err;
  (void)deleteFile(status);
  return {};
}

tunnelRecoveryLauncher tunnelRecoveryLaunch() {
  return launcherSlot().get();
}

tunnelRecoveryLauncher replaceTunnelRecoveryLaunch(tunnelRecoveryLauncher next) {
  return launcherSlot().replace(std::move(next));
}

}  // namespace tessaline
