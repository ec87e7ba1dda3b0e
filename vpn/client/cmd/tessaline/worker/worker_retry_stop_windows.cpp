#include "vpn/client/cmd/tessaline/worker/worker_retry_stop_windows.h"

#include <filesystem>

#include "base/format.h"
#include "base/strings.h"
#include "vpn/client/cmd/tessaline/common/local_files.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;

constexpr std::chrono::milliseconds leastRecoveryBudget{4};

}  // namespace

base::Error retryStopEvidenceError(std::string_view status, const base::Error& readError) {
  if (readError) {
    if (isNotExist(readError)) {
      return base::newError("отсутствует подтверждение завершения предыдущего VPN-worker");
    }
    return base::errorf("не удалось прочитать подтверждение завершения предыдущего VPN-worker: %w",
                        readError);
  }
  if (status.starts_with("down-error:")) {
    auto detail = base::trimSpace(status.substr(std::string_view("down-error:").size()));
    return base::errorf(
        "предыдущее отключение VPN завершилось ошибкой: %s",
        detail.empty() ? std::string_view("worker сообщил об ошибке очистки") : detail);
  }
  if (!status.empty()) {
    return base::errorf("предыдущий VPN-worker не подтвердил завершение (статус: %s)", status);
  }
  return base::newError("предыдущий VPN-worker не оставил подтверждение завершения");
}

std::string retryStopEvidenceState(std::string_view status, const base::Error& readError) {
  if (readError) return isNotExist(readError) ? "missing" : "unreadable";
  if (status.empty()) return "empty";
  return std::string(status.substr(0, status.find(':')));
}

base::Error retryStopWithRecoveryOwned(tunnelWorker* t, std::chrono::nanoseconds budget,
                                       win::HWND owner, const workerWaitClock& clock,
                                       const tunnelRecoveryLauncher& launch) {
  if (!t) return base::newError("невозможно повторить отключение отсутствующего VPN-туннеля");
  if (budget <= 0ns) {
    return base::errorf("недостаточно времени для повторного отключения VPN: %s", budget);
  }
  auto deadline = clock.now() + budget;
  if (base::Error err = deleteFile(t->runMarkerPath)) {
    return base::errorf("не удалось повторно запросить остановку VPN-worker: %w", err);
  }
  auto read = readWholeFile(t->statusPath);
  std::string status = read.ok() ? std::string(base::trimSpace(*read)) : std::string();
  if (status == "down") {
    if (base::Error err = waitForWorkerProcessExit(*t, deadline - clock.now(), clock)) return err;
    return removeConfirmedTunnelEvidence(tunnelEvidencePaths(*t));
  }
  base::Error evidence = retryStopEvidenceError(status, read.error());
  auto left = deadline - clock.now();
  auto recoveryBudget = left * 9 / 10;
  if (recoveryBudget < leastRecoveryBudget) {
    return base::join(evidence,
                      base::errorf("недостаточно времени для аварийного восстановления VPN: %s",
                                   base::roundDuration(left, 1ms)));
  }
  diagnosticLogf("manual disconnect retry requires bounded recovery; state=%s timeout=%s",
                 retryStopEvidenceState(status, read.error()),
                 base::roundDuration(recoveryBudget, 1ms));
  std::string folder = std::filesystem::path(t->statusPath).parent_path().string();
  if (base::Error err = launch(folder, recoveryBudget, owner)) {
    return base::join(evidence, base::errorf("аварийное восстановление VPN не завершено: %w", err));
  }
  left = deadline - clock.now();
  if (left <= 0ns) {
    return base::join(evidence,
                      base::newError("аварийное восстановление VPN завершилось, но время ожидания "
                                     "исходного VPN-worker истекло"));
  }
  if (base::Error err = waitForWorkerProcessExit(*t, left, clock)) {
    return base::join(
        evidence,
        base::errorf("после аварийного восстановления исходный VPN-worker не завершился: %w", err));
  }
  if (base::Error err = removeConfirmedTunnelEvidence(tunnelEvidencePaths(*t))) {
    return base::errorf(
        "VPN безопасно отключён, но не удалось удалить завершённое состояние VPN-worker: %w", err);
  }
  diagnosticLogf("manual disconnect retry recovery confirmed");
  return {};
}

}  // namespace tessaline
