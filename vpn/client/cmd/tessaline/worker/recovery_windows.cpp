#include "vpn/client/cmd/tessaline/worker/recovery_windows.h"

#include <filesystem>
#include <system_error>

#include "base/context.h"
#include "base/format.h"
#include "base/winpath.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_recovery_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/managed_adapters_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"
#include "vpn/client/cmd/tessaline/worker/recovery_cleanup_windows.h"
#include "vpn/client/cmd/tessaline/worker/run_folder_temporaries_windows.h"
#include "vpn/client/cmd/tessaline/worker/run_folder_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_mutex_windows.h"

namespace tessaline {
namespace {

namespace fs = std::filesystem;

constexpr int64_t maxStageMs = 300000;

std::optional<fs::path> absoluteClean(std::string_view p) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(std::string(p)), ec);
  if (ec) return std::nullopt;
  abs = abs.lexically_normal();
  // The folder itself, without a trailing separator.
  return abs.has_filename() ? abs : abs.parent_path();
}

void writeStatus(const std::string& path, const std::string& text) {
  if (base::Error err = writeWorkerStatusAtomic(path, text)) {
    diagnosticLogf("tunnel recovery status publication failed; status=%q error=%v", text, err);
  }
}

}  // namespace

base::Result<std::string> validateTunnelRecoveryPaths(std::string_view runFolder,
                                                      std::string_view statusPath) {
  auto own = runDir();
  if (!own.ok()) return own.error();
  auto given = absoluteClean(runFolder);
  auto wanted = absoluteClean(*own);
  if (!given || !wanted || !base::winpath::equalFold(given->string(), wanted->string())) {
    return base::newError("каталог аварийного восстановления VPN не совпадает с рабочим каталогом");
  }
  auto status = absoluteClean(statusPath);
  constexpr std::string_view prefix = "recovery-status-", suffix = ".txt";
  std::string name = status ? status->filename().string() : "";
  if (!status || !base::winpath::equalFold(status->parent_path().string(), wanted->string()) ||
      name.size() < prefix.size() + suffix.size() + 4 || !name.starts_with(prefix) ||
      !name.ends_with(suffix)) {
    return base::newError("некорректный файл состояния аварийного восстановления VPN");
  }
  return wanted->string();
}

base::Result<std::chrono::milliseconds> internalTunnelRecoveryTimeout(int64_t ms,
                                                                      std::string_view stage) {
  if (ms < 1 || ms > maxStageMs) {
    return base::errorf("некорректный тайм-аут этапа %s: %d мс", stage, ms);
  }
  return std::chrono::milliseconds(ms);
}

int runTunnelRecovery(const std::string& runFolder, const std::string& statusPath,
                      int64_t lockTimeoutMs, int64_t cleanupTimeoutMs) {
  auto folder = validateTunnelRecoveryPaths(runFolder, statusPath);
  // The status path is not trusted: nothing is written, not even a log line.
  if (!folder.ok()) return 0;
  auto lockLimit = internalTunnelRecoveryTimeout(lockTimeoutMs, "ожидания блокировки");
  if (!lockLimit.ok()) {
    writeStatus(statusPath, "down-error: " + lockLimit.error().message());
    return 0;
  }
  auto cleanupLimit = internalTunnelRecoveryTimeout(cleanupTimeoutMs, "очистки сети");
  if (!cleanupLimit.ok()) {
    writeStatus(statusPath, "down-error: " + cleanupLimit.error().message());
    return 0;
  }
  writeStatus(statusPath, "starting: восстанавливаю маршруты, DNS и VPN-адаптеры");
  auto lock = acquireTunnelWorkerLock(*lockLimit);
  if (!lock.ok()) {
    writeStatus(statusPath, "down-error: " + lock.error().message());
    return 0;
  }
  // Under the mutex no earlier worker is writing any more.
  sweepStaleWorkerTemporaries(*folder);
  auto [ctx, release] = base::withTimeout(base::background(), *cleanupLimit);
  std::string own = *folder;
  auto [err, completed] = boundedTunnelRecoveryCleanup(ctx, [own](const base::ContextPtr& c) {
    return orderedTunnelRecoveryCleanup(c, cleanupStaleDirectTunInterfacesContext,
                                        [own] { return recoverLeakState(own); });
  });
  if (!completed) {
    // The clean-up may still change the network on its thread: the mutex
    // stays held, and the process's end abandons it.
    lock->keepUntilProcessEnds();
    writeStatus(statusPath, "down-error: " +
                                base::errorf("%w: истекло время аварийного восстановления сети: %v",
                                             errTunnelCleanupIncomplete, err)
                                    .message());
    release();
    return 0;
  }
  lock->release();
  writeStatus(
      statusPath,
      err ? "down-error: " + base::errorf("%w: %v", errTunnelCleanupIncomplete, err).message()
          : "down");
  release();
  return 0;
}

}  // namespace tessaline
