/*
 * Stops a started worker by deleting its run marker, then polls its status file for the final word
 * and waits for its process to end. One deadline covers these steps in stopWithTimeout, which
 * deletes the evidence files only after both "down" and the process's end. Any failure leaves
 * those files on disk for a later attempt to judge. Time and process waits go through the clock
 * passed in, not the host directly.
 */
#include "vpn/client/cmd/tessaline/worker/worker_stop_windows.h"

#include <filesystem>

#include "base/format.h"
#include "base/strings.h"
#include "vpn/client/cmd/tessaline/common/local_files.h"
#include "vpn/client/cmd/tessaline/worker/run_folder_windows.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;

// Needs a status that isDownError accepted: substr throws when the text is shorter than the
// prefix. An empty detail gets a general text, so the error still says something.
std::string downErrorDetail(std::string_view status) {
  auto detail = base::trimSpace(status.substr(std::string_view("down-error:").size()));
  return detail.empty() ? std::string("worker сообщил об ошибке очистки") : std::string(detail);
}

bool isDownError(std::string_view status) {
  return status.starts_with("down-error:");
}

// Clamps to what a finite Windows wait accepts. A spent or negative limit becomes 1 ms, so the
// process is still looked at once; 1.9 ms is cut to 1, 20 s gives 20000, and the top value stays
// one below 0xFFFFFFFF, which would mean an endless wait.
win::DWORD processWaitMillis(std::chrono::nanoseconds limit) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
  if (ms < 1) return 1;
  if (ms > 0xFFFFFFFELL) return 0xFFFFFFFE;
  return static_cast<win::DWORD>(ms);
}

base::Error deleteMarker(const std::string& path) {
  // deleteFile already counts a missing file as deleted.
  return deleteFile(path);
}

}  // namespace

base::Error waitForWorkerShutdown(std::string_view statusPath, std::chrono::nanoseconds limit,
                                  const workerWaitClock& clock) {
  std::string last;
  // With a zero or negative limit the file is not read at all and the timeout error below is
  // returned.
  if (limit > 0ns) {
    auto deadline = clock.now() + limit;
    while (clock.now() < deadline) {
      auto content = readWholeFile(std::string(statusPath));
      // A failed read is no verdict: the last status read stays for the error text, and polling
      // goes on.
      if (content.ok()) {
        last = std::string(base::trimSpace(*content));
        if (last == workerStatusDown) return {};
        if (isDownError(last)) {
          return base::errorf("VPN-worker не завершил очистку сетевых маршрутов и адаптера: %s",
                              downErrorDetail(last));
        }
      }
      clock.sleep(workerStatusPollInterval);
    }
  }
  return base::errorf(
      "VPN-worker не подтвердил освобождение маршрутов и адаптера за %s (последний статус: %s); "
      "обновление и новое подключение не запущены",
      base::roundDuration(limit, 1s), last.empty() ? std::string("статус не получен") : last);
}

base::Error waitForWorkerProcessExit(tunnelWorker& t, std::chrono::nanoseconds limit,
                                     const workerWaitClock& clock) {
  // No handle means the exit was already confirmed, so a repeated stop succeeds here at once.
  if (!t.workerProcess.ok()) return {};
  win::DWORD r = clock.waitProcess(t.workerProcess.get(), processWaitMillis(limit));
  if (r == win::WAIT_OBJECT_0) {
    if (!t.workerProcess.close()) {
      return base::errorf("не удалось закрыть дескриптор VPN-worker: %w",
                          base::winError(win::GetLastError()));
    }
    return {};
  }
  // The handle stays open on a timeout, so a later attempt can wait for the same process again.
  if (r == win::WAIT_TIMEOUT) {
    return base::errorf("VPN-worker подтвердил down, но его процесс не завершился за %s",
                        base::roundDuration(limit, 1s));
  }
  if (r == win::WAIT_FAILED) {
    return base::errorf("не удалось дождаться завершения VPN-worker: %w",
                        base::winError(win::GetLastError()));
  }
  return base::errorf("неожиданный результат ожидания VPN-worker: 0x%x", r);
}

base::Error stopWithTimeout(tunnelWorker& t, std::chrono::nanoseconds limit,
                            const workerWaitClock& clock) {
  // Taken before the stop request, so the process wait gets only what is left: with 20 s and
  // "down" after 5 s, about 15 s remain.
  auto deadline = clock.now() + limit;
  if (base::Error err = deleteMarker(t.runMarkerPath)) return err;
  if (base::Error shutdown = waitForWorkerShutdown(t.statusPath, limit, clock)) {
    // A worker that reported its failed clean-up is still awaited, so its
    // handle is closed when it ends; the evidence files stay either way.
    if (isDownError(readWorkerStatus(t.statusPath))) {
      return base::join(shutdown, waitForWorkerProcessExit(t, deadline - clock.now(), clock));
    }
    return shutdown;
  }
  auto left = deadline - clock.now();
  if (left <= 0ns) {
    return base::errorf("VPN-worker подтвердил down, но не завершил процесс за %s",
                        base::roundDuration(limit, 1s));
  }
  if (base::Error err = waitForWorkerProcessExit(t, left, clock)) return err;
  (void)removeConfirmedTunnelEvidence(tunnelEvidencePaths(t));
  return {};
}

base::Error Stop(tunnelWorker& t, const workerWaitClock& clock) {
  return stopWithTimeout(t, tunnelStopLimit, clock);
}

std::vector<std::string> tunnelEvidencePaths(const tunnelWorker& t) {
  return {t.statusPath, t.statsPath, t.speedRequestPath, t.speedResultPath};
}

base::Error removeConfirmedTunnelEvidence(const std::vector<std::string>& paths) {
  std::vector<base::Error> failures;
  for (const auto& p : paths) {
    // A worker may lack some of its files; a blank path is skipped rather than passed to the
    // deletion.
    if (base::trimSpace(p).empty()) continue;
    if (base::Error err = deleteFile(p)) {
      failures.push_back(base::errorf("%s: %w", std::filesystem::path(p).filename().string(), err));
    }
  }
  return base::join(failures);
}

}  // namespace tessaline
