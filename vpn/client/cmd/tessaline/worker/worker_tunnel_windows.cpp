// The started worker's handle: waiting for "up", the abort of a failed start,
// and the candidate the worker's label names.
#include <algorithm>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "platform/win/synchapi.h"
#include "vpn/client/cmd/tessaline/common/local_files.h"
#include "vpn/client/cmd/tessaline/common/unicode_lower.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/worker/elevated_launch_windows.h"
#include "vpn/client/cmd/tessaline/worker/run_folder_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_errors.h"
#include "vpn/client/cmd/tessaline/worker/worker_generations_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_launch_windows.h"

namespace tessaline {
namespace {

using clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto upPoll = 300ms;
constexpr auto shutdownPoll = 100ms;

// substr shortens the count to the text's length, so a status shorter than the prefix compares
// unequal instead of throwing.
bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// Accepts the bare status as well as "up:" followed by a connection label.
bool isUp(std::string_view status) {
  return status == workerStatusUp || startsWith(status, "up:");
}

std::string rest(std::string_view status, std::string_view prefix) {
  return std::string(base::trimSpace(status.substr(prefix.size())));
}

// The verdict of a terminal start status; none for one that keeps the wait.
std::optional<base::Error> failedStart(std::string_view status) {
  if (startsWith(status, "error:")) return base::newError(rest(status, "error:"));
  if (startsWith(status, "down-error:")) {
    return base::errorf("VPN-worker не завершил очистку: %s", rest(status, "down-error:"));
  }
  // "down" also lands here, so the start wait does not end on it; the process's end or the limit
  // does that.
  return std::nullopt;
}

// A null context means that the caller offers no way to cancel.
bool cancelled(const base::ContextPtr& cancel) {
  return cancel && cancel->done();
}

// Sleeps, but a cancel ends the sleep early; the loop tests it next.
void pause(const base::ContextPtr& cancel, std::chrono::milliseconds d) {
  if (cancel) {
    cancel->waitFor(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

// A zero timeout makes this a test, not a wait. Without a usable handle the answer is "not ended",
// so the callers then depend on the status and their limit alone.
bool processEnded(win::HANDLE process) {
  if (process == nullptr || process == win::INVALID_HANDLE_VALUE) return false;
  return win::WaitForSingleObject(process, 0) == win::WAIT_OBJECT_0;
}

// Called only after the process exit is confirmed. Failures are ignored, as a leftover file does
// not change the outcome of the start; the run marker is not listed because the abort has deleted
// it earlier.
void deleteGenerationFiles(const tunnel& t) {
  for (const std::string* p :
       {&t.statusPath, &t.statsPath, &t.speedRequestPath, &t.speedResultPath}) {
    (void)deleteFile(*p);
  }
}

// Keeps the original cause and adds errWorkerTeardownUnconfirmed, so a caller can tell a failed
// start from one whose worker may still hold the network.
base::Error unconfirmed(const base::Error& cause, const base::Error& why) {
  return base::join(cause, base::errorf("%w: %v", errWorkerTeardownUnconfirmed, why));
}

base::Error shutdownTimedOut(std::chrono::milliseconds limit, const std::string& last) {
  return base::errorf(
      "VPN-worker не подтвердил освобождение маршрутов и адаптера за %s (последний статус: %s); "
      "обновление и новое подключение не запущены",
      std::chrono::round<std::chrono::seconds>(limit), last.empty() ? "статус не получен" : last);
}

// "down" is success, "down-error:" its error; none for any other status.
std::optional<base::Error> shutdownVerdict(std::string_view status) {
  // The outer optional says whether the wait is over, the inner error how it ended: an empty error
  // inside is success, nullopt means keep polling.
  if (status == workerStatusDown) return base::Error();
  if (!startsWith(status, "down-error:")) return std::nullopt;
  std::string detail = rest(status, "down-error:");
  if (detail.empty()) return base::newError("worker сообщил об ошибке очистки");
  return base::errorf("VPN-worker не завершил очистку сетевых маршрутов и адаптера: %s", detail);
}

// Both shutdown and attemptEnded allow the abort to go on to the process wait; only failed leaves
// the teardown unconfirmed.
enum class startEnd { shutdown, attemptEnded, failed };

// The shutdown wait of a worker that may still be starting. Besides "down"
// and "down-error:", its process ending ends the wait: with no status file
// at all the worker never began (it publishes before it changes anything),
// with another status it can no longer confirm. With errorEnds, an "error:"
// status is an attempt the worker ended itself.
startEnd waitStartedShutdown(const std::string& statusPath, win::HANDLE process,
                             std::chrono::milliseconds limit, bool errorEnds, base::Error& err) {
  std::string last;
  auto deadline = clock::now() + limit;
  while (limit > 0ms && clock::now() < deadline) {
    // Sampled before the file is read. In the other order a worker could write "down" and end
    // between the two steps, and its confirmation would be missed.
    bool ended = processEnded(process);
    auto read = readWholeFile(statusPath);
    std::string status = read.ok() ? std::string(base::trimSpace(*read)) : "";
    if (auto verdict = shutdownVerdict(status)) {
      err = *verdict;
      return err ? startEnd::failed : startEnd::shutdown;
    }
    if (errorEnds && startsWith(status, "error:")) return startEnd::attemptEnded;
    if (read.ok()) last = status;
    // Only a file that does not exist proves that the worker never began. Any other read error of
    // an ended process falls through to the failure below.
    if (ended && !read.ok() && isNotExist(read.error())) return startEnd::attemptEnded;
    if (ended) {
      err = base::errorf(
          "VPN-worker завершился, не подтвердив освобождение маршрутов и адаптера (последний "
          "статус: %s)",
          last.empty() ? "статус не получен" : last);
      return startEnd::failed;
    }
    std::this_thread::sleep_for(shutdownPoll);
  }
  err = shutdownTimedOut(limit, last);
  return startEnd::failed;
}

}  // namespace

workerLaunchOps defaultWorkerLaunchOps() {
  workerLaunchOps ops;
  // No recovery launcher: a generation that needs repair is left to the new
  // worker's start-up clean-up, so the user sees one prompt.
  ops.coordinatePreviousTunnelWorkers =
      [](const std::string& runFolder,
         std::chrono::milliseconds limit) -> base::Result<std::function<void()>> {
    // The empty launcher is what keeps the recovery from being started here.
    auto deferred = coordinatePreviousTunnelWorkers(runFolder, limit, {});
    if (!deferred) return deferred.error();
    // The deferred work is copied into the returned function and runs only when the caller invokes
    // it, which is meant for after the new worker is up.
    return std::function<void()>([d = *deferred] { completeAfterWorkerUp(d); });
  };
  ops.shellExecuteElevated = shellExecuteElevatedOwned;
  ops.waitForWorkerProcessExit = [](tunnel& t, std::chrono::milliseconds limit) {
    return waitForWorkerProcessExit(t, limit);
  };
  return ops;
}

// Created once, on first use, and handed out by mutable reference: a replaced operation affects
// every later user, abortStartedWorker included. No lock guards such a change.
workerLaunchOps& workerLaunchOperations() {
  static workerLaunchOps ops = defaultWorkerLaunchOps();
  return ops;
}

std::string tunnel::Status() const {
  return readWorkerStatus(statusPath);
}

workerStats tunnel::Stats() const {
  return readWorkerStats(statsPath);
}

std::pair<std::string, bool> tunnel::VPNExternalIP() const {
  return readVPNExternalIP(statsPath);
}

base::Error tunnel::waitUpCancelable(std::chrono::milliseconds limit,
                                     const base::ContextPtr& cancel) {
  // Deleting the marker only asks the worker to stop. Nothing here waits for it to go down, so the
  // caller still has that to do.
  auto stopRequested = [&] {
    (void)deleteFile(runMarkerPath);
    return errConnectionCancelledByUser;
  };
  std::string last;
  auto deadline = clock::now() + limit;
  while (clock::now() < deadline) {
    if (cancelled(cancel)) return stopRequested();
    // Looked at before the status, so a status written just before the end
    // is still read below and wins.
    bool ended = processEnded(workerProcess.get());
    std::string status = Status();
    // An empty status does not replace the last one seen, which the error texts below report.
    if (!status.empty()) last = status;
    // A terminal status is judged before the process's end, so the worker's own error text is
    // preferred to the general message.
    if (auto failed = failedStart(status)) return *failed;
    if (ended) {
      return base::errorf("VPN-worker завершился, не сообщив о подключении (последний статус: %s)",
                          last.empty() ? "статус не получен" : last);
    }
    // The cancel is tested again because it may have come while the status was read; without this
    // a cancelled connection would be reported as up.
    if (isUp(status)) return cancelled(cancel) ? stopRequested() : base::Error();
    pause(cancel, upPoll);
  }
  // Separates a worker that was at work when time ran out from one that gave no such sign of
  // progress.
  if (startsWith(last, "starting:") || startsWith(last, "reconnecting:")) {
    return base::errorf("VPN-worker запущен, но подготовка туннеля не завершилась за %s", limit);
  }
  return base::errorf("защищённый VPN-компонент не сообщил состояние подключения за %s", limit);
}

// Returns the cause alone when the worker is known to be gone, otherwise the cause joined with the
// unconfirmed-teardown error. With errorStatus an "error:" status counts as the worker's own end
// of the attempt, and only its process is awaited.
base::Error tunnel::abortStartedWorker(const base::Error& cause, std::chrono::milliseconds limit,
                                       bool errorStatus) {
  // Closes the process handle on every return below, failures included, so nobody can wait on it
  // after this call.
  struct closeAtEnd {
    tunnel& t;
    ~closeAtEnd() { t.closeWorkerProcessHandle(); }
  } closer{*this};
  auto& ops = workerLaunchOperations();
  auto deadline = clock::now() + limit;
  // Rounds up, so 0.3 ms left still gives 1 ms, and never goes below zero once the deadline has
  // passed.
  auto left = [&] {
    return std::max(0ms, std::chrono::ceil<std::chrono::milliseconds>(deadline - clock::now()));
  };
  // If the marker cannot be deleted the worker was not asked to stop, so waiting would prove
  // nothing; the files stay.
  if (base::Error err = deleteFile(runMarkerPath)) {
    return base::join(cause, base::errorf("%w: cannot request worker stop: %v",
                                          errWorkerTeardownUnconfirmed, err));
  }
  if (errorStatus && startsWith(Status(), "error:")) {
    if (base::Error err = ops.waitForWorkerProcessExit(*this, limit)) {
      return unconfirmed(cause, err);
    }
    deleteGenerationFiles(*this);
    return cause;
  }
  base::Error err;
  startEnd end = waitStartedShutdown(statusPath, workerProcess.get(), limit, errorStatus, err);
  if (end == startEnd::failed) {
    // After a reported clean-up failure the process is still awaited, but its end does not turn
    // the result into a success.
    if (startsWith(Status(), "down-error:")) {
      err = base::join(err, ops.waitForWorkerProcessExit(*this, left()));
    }
    return unconfirmed(cause, err);
  }
  // The files may go only after the process has ended, since a worker still running could write
  // them again.
  if (base::Error exit = ops.waitForWorkerProcessExit(*this, left())) {
    return unconfirmed(cause, exit);
  }
  deleteGenerationFiles(*this);
  return cause;
}

void tunnel::closeWorkerProcessHandle() {
  if (!workerProcess.ok()) {
    // Drops a value that is no open handle without trying to close it.
    workerProcess.release();
    return;
  }
  if (!workerProcess.close()) {
    diagnosticLogf("VPN-worker process handle close failed: %v",
                   base::winError(win::GetLastError()));
  }
}

// Builds the candidates in order of preference: the given transport on the main server, its other
// transports, then those of each fallback. With transport A, main order A, B and one fallback
// offering A, the list is main/A, main/B, fallback/A.
void tunnel::resolveActiveConfig(std::string_view transport,
                                 const std::vector<serverConfig>& fallbackServers,
                                 std::string_view mode, const serverConfig& server) {
  std::vector<tunnelCandidate> list{{server, std::string(transport)}};
  for (auto& t : protocolFallbackOrder(mode, server)) {
    if (t != transport) list.push_back({server, t});
  }
  for (const auto& fallback : fallbackServers) {
    for (auto& t : protocolFallbackOrder(mode, fallback)) list.push_back({fallback, t});
  }
  {
    // The block ends the lock before syncActiveConnectionLabel, which takes activeMu itself;
    // holding it across that call would deadlock.
    std::unique_lock lock(activeMu);
    activeConfig = server;
    activeTransport = std::string(transport);
    candidates = std::move(list);
  }
  std::string status = Status();
  std::string_view label = status;
  // A status without "up:" is passed on whole and changes nothing unless it equals a candidate's
  // label.
  if (startsWith(label, "up:")) label.remove_prefix(3);
  syncActiveConnectionLabel(base::trimSpace(label));
}

// Returns true only if the active server or transport really changed. An empty or unknown label
// leaves the current choice alone, and if two candidates share a label the first one wins.
bool tunnel::syncActiveConnectionLabel(std::string_view label) {
  label = base::trimSpace(label);
  if (label.empty()) return false;
  std::unique_lock lock(activeMu);
  for (const auto& c : candidates) {
    if (connectionLabel(c.cfg, c.transport) != label) continue;
    // Server identities are compared without regard to case, so a difference in case alone is no
    // change; the transport must match exactly.
    bool changed = lowerUnicode(c.cfg.stableID()) != lowerUnicode(activeConfig.stableID()) ||
                   c.transport != activeTransport;
    activeConfig = c.cfg;
    activeTransport = c.transport;
    return changed;
  }
  return false;
}

std::pair<serverConfig, std::string> tunnel::ActiveConnection() {
  std::string status = Status();
  // Follows a worker that has moved to another candidate. The exclusive lock inside is gone when
  // the shared one below is taken, and the pair is returned by value, so the caller holds no lock.
  if (startsWith(status, "up:")) syncActiveConnectionLabel(status.substr(3));
  std::shared_lock lock(activeMu);
  return {activeConfig, activeTransport};
}

}  // namespace tessaline
