/*
 * Winds down earlier VPN workers before a new one starts, with files in the run folder as the
 * channel: deleting a run marker asks a worker to stop, and its status file tells how that ended.
 * The coordination settles the legacy layout first, then lists the generations, deletes their
 * markers, polls the statuses during a grace period, and finally runs the launcher or returns what
 * is left. Returned generations keep their status files until completeAfterWorkerUp is called, so
 * these are still there if the new worker fails to come up.
 */
#include "vpn/client/cmd/tessaline/worker/worker_generations_windows.h"

#include <algorithm>
#include <set>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf16.h"
#include "platform/win/fileapi.h"
#include "vpn/client/cmd/tessaline/common/local_files.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/worker/recovery_launch_windows.h"
#include "vpn/client/cmd/tessaline/worker/replaceable_operation.h"
#include "vpn/client/cmd/tessaline/worker/run_folder_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_errors.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr nanoseconds graceCeiling = 5s;
constexpr nanoseconds pollInterval = 100ms;
// Compared with differences of wallNow(), which are nanoseconds: the mark must be 2 s old before
// the legacy repair may go ahead.
constexpr int64_t migrationMarkAgeNs = 2'000'000'000;

// With done, the generation's files are already deleted. With stopping, it had a marker and shows
// no final status yet, so waiting may still change the verdict.
enum class judgement { done, needsRecovery, stopping };

// The names of the files of runFolder matching pattern; none is an empty list.
base::Result<std::vector<std::string>> findInRunFolder(const std::string& runFolder,
                                                       std::string_view pattern) {
  auto wide = base::toUtf16(runFolderFile(runFolder, pattern));
  if (!wide.ok()) return wide.error();
  win::WIN32_FIND_DATAW data{};
  win::HANDLE h = win::FindFirstFileW(wide->c_str(), &data);
  std::vector<std::string> out;
  if (h == win::INVALID_HANDLE_VALUE) {
    win::DWORD code = win::GetLastError();
    // Only a search without matches counts as an empty list. A missing folder gives a different
    // code and is returned as an error.
    if (code == win::ERROR_FILE_NOT_FOUND) return out;
    return base::winError(code);
  }
  base::Error err;
  do {
    // In a do-while loop, continue jumps to the condition, so FindNextFileW still advances past
    // the directory.
    if (data.dwFileAttributes & win::FILE_ATTRIBUTE_DIRECTORY) continue;
    out.push_back(base::fromUtf16(data.cFileName));
  } while (win::FindNextFileW(h, &data));
  // FindNextFileW returns false at the end of the listing as well as on failure, and only the code
  // tells them apart. It has to be read before FindClose, which may overwrite it.
  if (win::DWORD code = win::GetLastError(); code != win::ERROR_NO_MORE_FILES) {
    err = base::winError(code);
  }
  win::FindClose(h);
  if (err) return err;
  return out;
}

// Takes the time from the directory entry without opening the file. Any failure gives nullopt,
// which judge logs as an age of zero.
std::optional<int64_t> lastWriteNs(const std::string& path) {
  auto wide = base::toUtf16(path);
  if (!wide.ok()) return std::nullopt;
  win::WIN32_FIND_DATAW data{};
  win::HANDLE h = win::FindFirstFileW(wide->c_str(), &data);
  if (h == win::INVALID_HANDLE_VALUE) return std::nullopt;
  win::FindClose(h);
  return unixNanosFromFileTime(data.ftLastWriteTime);
}

// Nil when the path names nothing, else whether something is there.
base::Result<bool> exists(const std::string& path) {
  auto wide = base::toUtf16(path);
  if (!wide.ok()) return wide.error();
  if (win::GetFileAttributesW(wide->c_str()) != win::INVALID_FILE_ATTRIBUTES) return true;
  win::DWORD code = win::GetLastError();
  // Both codes mean absence. Others, such as access denied, are returned as errors, so that a
  // legacy marker that cannot be checked is not taken for a stopped worker.
  if (code == win::ERROR_FILE_NOT_FOUND || code == win::ERROR_PATH_NOT_FOUND) return false;
  return base::winError(code);
}

// Keeps only the part before the first colon, so "down-error:text" is logged as "down-error".
// Without a colon find returns npos and the whole status is kept.
std::string stateWord(std::string_view status) {
  if (status.empty()) return "empty";
  return std::string(status.substr(0, status.find(':')));
}

// Reads the status file afresh on each call, so the verdict can change between passes. An entry
// keeps its markerPath after the marker is deleted, so a filled path means that a stop was
// requested in this run, not that the file still exists.
judgement judge(const std::string& generation, const previousTunnelWorker& w,
                const workerWaitClock& clock, bool logIt) {
  bool marker = !w.markerPath.empty();
  auto read = readWholeFile(w.statusPath);
  // A worker that had a marker may not have written its status yet and gets the grace to do so.
  // Without a marker there is nobody to wait for.
  if (!read.ok()) return marker ? judgement::stopping : judgement::needsRecovery;
  std::string status(base::trimSpace(*read));
  // Both are final states that need no repair. "down-error:" does not match here, because it
  // neither equals "down" nor begins with "error:".
  if (status == "down" || status.starts_with("error:")) {
    cleanupPreviousTunnelWorkerFiles(w.markerPath, w.statusPath, w.statsPath);
    return judgement::done;
  }
  if (status.starts_with("down-error:")) {
    if (logIt) {
      // A view of the status itself: substr of the string would be a copy
      // gone before the log line is made.
      auto detail =
          base::trimSpace(std::string_view(status).substr(std::string_view("down-error:").size()));
      diagnosticLogf(
          "previous VPN-worker requires recovery; generation=%s marker_present=%t "
          "state=down-error detail=%s",
          generation, marker,
          detail.empty() ? std::string_view("worker сообщил об ошибке очистки") : detail);
    }
    return judgement::needsRecovery;
  }
  // Any other status, an empty one included, is not final. It is worth waiting for only if this
  // generation had a marker to delete.
  if (marker) return judgement::stopping;
  if (logIt) {
    auto written = lastWriteNs(w.statusPath);
    nanoseconds age = written ? nanoseconds(clock.wallNow() - *written) : 0ns;
    diagnosticLogf(
        "orphan VPN-worker state requires recovery; generation=%s marker_present=false state=%s "
        "age=%s",
        generation, stateWord(status), base::roundDuration(age, 1s));
  }
  return judgement::needsRecovery;
}

// Joins two listings by generation: markers first, then status files whose marker is already gone.
// An error in either listing fails the whole search, so no worker is overlooked silently.
base::Result<std::map<std::string, previousTunnelWorker>> findGenerations(
    const std::string& runFolder) {
  auto markers = findInRunFolder(runFolder, "run-*");
  if (!markers.ok()) {
    return base::errorf("не удалось проверить предыдущие VPN-подключения: %w", markers.error());
  }
  auto statuses = findInRunFolder(runFolder, "status-*.txt");
  if (!statuses.ok()) {
    return base::errorf("не удалось проверить состояния предыдущих VPN-подключений: %w",
                        statuses.error());
  }
  std::map<std::string, previousTunnelWorker> out;
  for (const auto& m : *markers) {
    // Drops the four characters of "run-": "run-ab12" gives "ab12".
    std::string generation = m.substr(4);
    if (generation.empty()) continue;
    out[generation] = {runFolderFile(runFolder, m), workerStatusPath(runFolder, generation),
                       workerStatsPath(runFolder, generation)};
  }
  for (const auto& s : *statuses) {
    // The listing ignores case; the generation lies between the exact affixes.
    if (s.size() < 11 || !s.ends_with(".txt")) continue;
    // "status-" has 7 characters and ".txt" has 4, together 11. For "status-ab12.txt", 15
    // characters long, this takes 4 characters from position 7, "ab12".
    std::string generation = s.substr(7, s.size() - 11);
    // An entry made from a marker stays as it is. Replacing it would clear markerPath, and the
    // worker would be judged an orphan instead of being asked to stop.
    if (generation.empty() || out.contains(generation)) continue;
    out[generation] = {"", runFolderFile(runFolder, s), workerStatsPath(runFolder, generation)};
  }
  return out;
}

// Wrapping with %w lets callers recognise the pending migration whatever the detail text says.
base::Error migrationPending(std::string_view what) {
  return base::errorf("%w: %s", errLegacyWorkerMigrationPending, what);
}

// Stores wall-clock time as text, because a later call, possibly in another process, computes the
// age from it.
base::Error writeMigrationMark(const std::string& runFolder, const workerWaitClock& clock) {
  return writeFileAtomic(runFolderFile(runFolder, legacyMigrationPendingName),
                         std::to_string(clock.wallNow()));
}

// A default argument is not part of a function's type, so this wrapper drops the clock parameter
// to fit the slot's three-argument signature.
base::Error defaultPreviousWorkersStop(const std::string& runFolder, nanoseconds limit,
                                       win::HWND owner) {
  return stopPreviousTunnelWorkersOwned(runFolder, limit, owner);
}

// A function-local static is built on first use, so it is ready even if another file's static
// initialiser asks for it.
replaceableOperation<base::Error(const std::string&, nanoseconds, win::HWND)>& stopperSlot() {
  static replaceableOperation<base::Error(const std::string&, nanoseconds, win::HWND)> slot(
      defaultPreviousWorkersStop);
  return slot;
}

}  // namespace

void cleanupLegacyWorkerFiles(const std::string& runFolder) {
  for (std::string_view name : {legacyRunMarkerName, legacyStatusName, legacyStatsName,
                                legacyConfigName, legacyMigrationPendingName}) {
    (void)deleteFile(runFolderFile(runFolder, name));
  }
}

void cleanupPreviousTunnelWorkerFiles(const std::string& markerPath, const std::string& statusPath,
                                      const std::string& statsPath) {
  for (const std::string* p : {&markerPath, &statusPath, &statsPath}) {
    // The marker path is empty for a generation found only by its status file. Deletion is best
    // effort, and a failure here does not stop the coordination.
    if (!p->empty()) (void)deleteFile(*p);
  }
}

// Works as a small state machine across calls. A found marker is deleted and replaced by a
// timestamped mark, later calls report pending until the mark is old enough, and then true is
// returned. The mark stays until the repair is finished, so a retry after a failed repair gets
// true again. With neither marker nor mark, the legacy status decides.
base::Result<bool> prepareLegacyWorkerMigration(const std::string& runFolder,
                                                const workerWaitClock& clock) {
  std::string marker = runFolderFile(runFolder, legacyRunMarkerName);
  auto running = exists(marker);
  if (!running.ok()) return running.error();
  if (*running) {
    if (base::Error err = deleteFile(marker)) {
      return base::errorf("не удалось остановить VPN-worker прежней версии: %w", err);
    }
    if (base::Error err = writeMigrationMark(runFolder, clock)) return err;
    return migrationPending(
        "прежней VPN-worker получил команду остановки; повторите действие через несколько секунд");
  }
  auto mark = readWholeFile(runFolderFile(runFolder, legacyMigrationPendingName));
  if (mark.ok()) {
    auto began = parseInt64(base::trimSpace(*mark));
    if (!began) return migrationPending("повреждена метка миграции");
    // With a mark written at T, a call at T+1.5 s still reports pending, and one at T+2 s or later
    // returns true.
    if (clock.wallNow() - *began >= migrationMarkAgeNs) return true;
    return migrationPending("ожидается завершение прежнего VPN-worker");
  }
  if (!isNotExist(mark.error())) return mark.error();
  auto status = readWholeFile(runFolderFile(runFolder, legacyStatusName));
  if (!status.ok()) {
    if (!isNotExist(status.error())) return status.error();
    cleanupLegacyWorkerFiles(runFolder);
    return false;
  }
  std::string_view text = base::trimSpace(*status);
  // "down-error:" also counts as unfinished here, since it is neither "down" nor prefixed by
  // "error:". An empty status counts as finished, and its files are removed.
  if (!text.empty() && text != "down" && !text.starts_with("error:")) {
    if (base::Error err = writeMigrationMark(runFolder, clock)) return err;
    return migrationPending("обнаружено состояние активного VPN-worker прежней версии");
  }
  cleanupLegacyWorkerFiles(runFolder);
  return false;
}

base::Result<std::optional<deferredPreviousTunnelRecovery>> coordinatePreviousTunnelWorkers(
    const std::string& runFolder, nanoseconds limit, const previousWorkerRecoveryLauncher& launcher,
    const workerWaitClock& clock) {
  using outcome = std::optional<deferredPreviousTunnelRecovery>;
  auto legacy = prepareLegacyWorkerMigration(runFolder, clock);
  if (!legacy.ok()) return legacy.error();
  bool L = *legacy;
  auto generations = findGenerations(runFolder);
  if (!generations.ok()) return generations.error();
  auto& pending = *generations;
  if (pending.empty()) {
    // Nothing is repaired at this point, so the legacy files stay and the result carries the flag
    // for completeAfterWorkerUp.
    if (L && !launcher) {
      diagnosticLogf("legacy VPN-worker recovery delegated to tunnel worker; behavior=single_uac");
      return outcome(deferredPreviousTunnelRecovery{runFolder, {}, true});
    }
    if (L) {
      if (base::Error err = launcher(limit)) return err;
      cleanupLegacyWorkerFiles(runFolder);
    }
    return outcome();
  }
  // All markers are deleted before the first wait, so the workers wind down side by side and share
  // one grace period.
  for (const auto& [generation, w] : pending) {
    if (w.markerPath.empty()) continue;
    if (base::Error err = deleteFile(w.markerPath)) {
      return base::errorf("не удалось остановить предыдущее VPN-подключение: %w", err);
    }
  }
  // A quarter of the limit, at most 5 s: a limit of 8 s gives 2 s, one of 40 s gives 5 s. The rest
  // is kept for the repair. A zero or negative limit gives no grace, and the loop below makes a
  // single pass.
  nanoseconds grace = std::clamp(limit / 4, 0ns, graceCeiling);
  auto start = clock.now();
  auto deadline = start + limit, graceEnd = start + grace;
  bool recovery = false, waiting = false;
  // Each generation's reason is logged once, however many passes judge it.
  std::set<std::string> logged;
  for (;;) {
    // Recomputed on each pass, since a generation that needed recovery before may have reached a
    // final state since. The legacy repair does not depend on the statuses and always counts.
    recovery = L;
    waiting = false;
    for (auto it = pending.begin(); it != pending.end();) {
      judgement j = judge(it->first, it->second, clock, !logged.contains(it->first));
      if (j == judgement::done) {
        it = pending.erase(it);
        continue;
      }
      if (j == judgement::needsRecovery) {
        recovery = true;
        logged.insert(it->first);
      } else {
        waiting = true;
      }
      ++it;
    }
    auto now = clock.now();
    // A known need for recovery does not end the loop early. The workers still stopping keep their
    // grace, which may leave fewer to repair.
    if (!waiting || now >= graceEnd) break;
    // The last pause is cut to the time left: with 30 ms of grace remaining it sleeps 30 ms, not
    // 100 ms.
    nanoseconds pause =
        std::min({pollInterval, nanoseconds(graceEnd - now), nanoseconds(deadline - now)});
    if (pause > 0ns) clock.sleep(pause);
  }
  if (waiting) {
    diagnosticLogf(
        "previous VPN-worker graceful teardown expired; recovery required; pending=%d grace=%s",
        pending.size(), grace);
    recovery = true;
  }
  if (!recovery) return outcome();
  nanoseconds left = deadline - clock.now();
  // The launcher is not started with no time left. The files stay in place for another attempt.
  if (left <= 0ns) return base::errorf("%w after %s", errPreviousWorkerTeardownTimeout, limit);
  if (launcher) {
    if (base::Error err = launcher(left)) {
      return base::errorf("аварийное восстановление VPN не завершено: %w", err);
    }
    // Reached only after the launcher succeeded. On failure the files remain, as they are the
    // record of what still needs repair.
    for (const auto& [generation, w] : pending) {
      cleanupPreviousTunnelWorkerFiles(w.markerPath, w.statusPath, w.statsPath);
    }
    cleanupLegacyWorkerFiles(runFolder);
    return outcome();
  }
  // Logged before the return below, which moves pending away and with it the count.
  diagnosticLogf(
      "previous VPN-worker recovery delegated to tunnel worker; stale_workers=%d legacy=%t "
      "behavior=single_uac",
      pending.size(), L);
  return outcome(deferredPreviousTunnelRecovery{runFolder, std::move(pending), L});
}

// Call this only once the new worker has reported "up". Deleting the files earlier would lose the
// trace of an unfinished repair. An empty value means nothing was handed on.
void completeAfterWorkerUp(const std::optional<deferredPreviousTunnelRecovery>& deferred) {
  if (!deferred) return;
  for (const auto& [generation, w] : deferred->workers) {
    cleanupPreviousTunnelWorkerFiles(w.markerPath, w.statusPath, w.statsPath);
  }
  if (deferred->legacyIPC) cleanupLegacyWorkerFiles(deferred->dir);
  diagnosticLogf(
      "previous VPN-worker recovery completed by tunnel worker; stale_workers=%d legacy=%t "
      "behavior=single_uac",
      deferred->workers.size(), deferred->legacyIPC);
}

base::Error stopPreviousTunnelWorkersOwned(const std::string& runFolder, nanoseconds limit,
                                           win::HWND owner, const workerWaitClock& clock) {
  auto launch = tunnelRecoveryLaunch();
  // The launcher is never empty here, so a repair runs inside this call and no deferred recovery
  // can come back. The error is therefore the whole outcome.
  auto result = coordinatePreviousTunnelWorkers(
      runFolder, limit, [&](nanoseconds left) { return launch(runFolder, left, owner); }, clock);
  return result.error();
}

previousTunnelWorkersStopper previousTunnelWorkersStop() {
  return stopperSlot().get();
}

previousTunnelWorkersStopper replacePreviousTunnelWorkersStop(previousTunnelWorkersStopper next) {
  return stopperSlot().replace(std::move(next));
}

}  // namespace tessaline
