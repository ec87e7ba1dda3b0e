// startTunnelCancelable: from a chosen server to a worker that reports "up".
#include "vpn/client/cmd/tessaline/worker/worker_launch_windows.h"

#include <openssl/rand.h>

#include <algorithm>
#include <vector>

#include "base/format.h"
#include "base/hex.h"
#include "base/utf16.h"
#include "platform/win/libloaderapi.h"
#include "platform/win/processthreadsapi.h"
#include "platform/win/synchapi.h"
#include "vpn/client/cmd/tessaline/common/local_files.h"
#include "vpn/client/cmd/tessaline/common/worker_config.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/diag/dns_routing_log_windows.h"
#include "vpn/client/cmd/tessaline/settings/settings.h"
#include "vpn/client/cmd/tessaline/worker/elevated_launch_windows.h"
#include "vpn/client/cmd/tessaline/worker/run_folder_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_config_build.h"
#include "vpn/client/cmd/tessaline/worker/worker_errors.h"
#include "vpn/client/cmd/tessaline/worker/worker_pipe_client_windows.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;

constexpr auto previousWorkersLimit = 20s;

// A null context means that the launch cannot be cancelled.
bool cancelled(const base::ContextPtr& cancel) {
  return cancel && cancel->done();
}

// Zeroes the encoded configuration (it holds keys) however the launch ends.
struct wipedBytes {
  std::vector<uint8_t> b;
  ~wipedBytes() {
    // Writes through a volatile pointer have to be carried out. Plain writes to memory that is
    // about to be freed could be optimised away.
    volatile uint8_t* p = b.data();
    for (size_t i = 0; i < b.size(); ++i) p[i] = 0;
  }
};

// Each path is quoted and nothing else is escaped, so a quote inside one
// would split the elevated command line: refused instead.
base::Result<std::string> workerParameters(const std::string& pipe, const tunnel& t) {
  for (const std::string* p : {&pipe, &t.statusPath, &t.runMarkerPath, &t.statsPath}) {
    if (p->find('"') != std::string::npos) {
      return base::errorf("путь VPN-worker содержит кавычку: %s", *p);
    }
  }
  return base::sprintf(
      "-tunnel-worker \"%s\" -status \"%s\" -run-marker \"%s\" -stats \"%s\" "
      "-parent-pid %d",
      pipe, t.statusPath, t.runMarkerPath, t.statsPath,
      static_cast<uint64_t>(win::GetCurrentProcessId()));
}

void removeStartFiles(const tunnel& t) {
  (void)deleteFile(t.runMarkerPath);
  (void)deleteFile(t.statusPath);
  (void)deleteFile(t.statsPath);
}

// Steps from the started process to a worker that reports "up"; a failure is
// returned for the abort, with whether a worker "error:" status may end it.
struct startedFailure {
  base::Error err;
  bool errorStatus = true;
};

// Checks the new process before any configuration is sent: its PID, its Windows session, whether
// it still runs, and its elevation. The PID and session values are filled in for the caller's log
// line. Every failure here leaves errorStatus at true.
std::optional<startedFailure> checkStartedWorker(tunnel& t, win::DWORD& pid, win::DWORD& guiSession,
                                                 win::DWORD& workerSession) {
  // Cleared first, so that a code left by an earlier call is not taken for the reason of a zero
  // PID.
  win::SetLastError(win::ERROR_SUCCESS);
  pid = win::GetProcessId(t.workerProcess.get());
  if (pid == 0 && win::GetLastError() != win::ERROR_SUCCESS) {
    return startedFailure{base::errorf("не удалось определить PID VPN-worker: %w",
                                       base::winError(win::GetLastError()))};
  }
  if (pid == 0) {
    return startedFailure{
        base::errorf("не удалось определить PID VPN-worker: %w",
                     base::newError("ShellExecuteEx вернул нулевой PID VPN-worker"))};
  }
  auto gui = processSession(win::GetCurrentProcessId());
  if (!gui.ok()) {
    return startedFailure{base::errorf("не удалось определить Windows-сеанс GUI: %w", gui.error())};
  }
  auto worker = processSession(pid);
  if (!worker.ok()) {
    return startedFailure{
        base::errorf("не удалось определить Windows-сеанс VPN-worker: %w", worker.error())};
  }
  guiSession = *gui;
  workerSession = *worker;
  if (workerSession != guiSession) {
    return startedFailure{base::errorf("VPN-worker запущен в другом Windows-сеансе (%d вместо %d)",
                                       static_cast<uint64_t>(workerSession),
                                       static_cast<uint64_t>(guiSession))};
  }
  // A wait of zero only polls. WAIT_TIMEOUT means the process is still running, while a signalled
  // handle means it has already exited.
  win::DWORD w = win::WaitForSingleObject(t.workerProcess.get(), 0);
  if (w == win::WAIT_FAILED) {
    return startedFailure{base::errorf("не удалось проверить состояние VPN-worker: %w",
                                       base::winError(win::GetLastError()))};
  }
  if (w != win::WAIT_TIMEOUT) {
    return startedFailure{base::errorf("VPN-worker завершился до передачи конфигурации (wait=0x%x)",
                                       static_cast<uint64_t>(w))};
  }
  // Only a definite notElevated ends the launch here. Any other answer lets it continue.
  if (processTokenElevation(t.workerProcess.get()) == tokenElevation::notElevated) {
    return startedFailure{base::newError("VPN-worker запущен без административных прав")};
  }
  return std::nullopt;
}

}  // namespace

// Allows 68 s plus 10 s for each slot, with four slots per candidate and the count held between 1
// and 8. One candidate, or zero, gives 4 slots and 108 s; three give 12 slots and 188 s; eight or
// more give 32 slots and 388 s.
std::chrono::milliseconds workerUpLimit(int64_t initialCandidates) {
  int64_t slots = std::clamp<int64_t>(std::max<int64_t>(initialCandidates, 1), 1, 8) * 4;
  return std::max<std::chrono::milliseconds>(90s, 68s + 10s * slots);
}

base::Result<std::string> newSpeedTestToken() {
  uint8_t bytes[24];
  // RAND_bytes reports success only with 1. The 24 bytes become a token of 48 hex characters.
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return base::errorf("не удалось создать защищённый идентификатор теста скорости: %w",
                        base::newError("crypto random source failed"));
  }
  return base::hexEncode(std::span<const uint8_t>(bytes, sizeof bytes));
}

// Runs in stages that differ in what a failure must undo. Up to the marker there is nothing to
// take back, from the marker to the process start the start files are removed, and once the
// process exists failures go through abortStartedWorker.
base::Result<std::shared_ptr<tunnel>> startTunnelCancelable(
    std::string_view transportIn, const std::vector<serverConfig>& fallbackServers,
    std::string_view mode, bool automaticServerMode, win::HWND owner, const serverConfig& server,
    const base::ContextPtr& cancel) {
  auto& ops = workerLaunchOperations();
  if (cancelled(cancel)) return errConnectionCancelledByUser;
  std::string transport = normalizeProtocolMode(transportIn);
  if (!server.supportsTransport(transport)) {
    return base::errorf("сервер %s не поддерживает %s", server.ServerName,
                        protocolDisplayName(transport));
  }
  auto folder = runDir();
  if (!folder.ok()) return folder.error();
  // Earlier workers are dealt with before this launch creates anything of its own. The result may
  // hold a completion step, which is kept until the new worker is up.
  auto previous = ops.coordinatePreviousTunnelWorkers(*folder, previousWorkersLimit);
  if (!previous.ok()) return previous.error();
  // Checked again because the coordination may have taken a while. No start files exist yet, so a
  // plain return is enough.
  if (cancelled(cancel)) return errConnectionCancelledByUser;
  // One generation names the pipe and all the files of this launch, which keeps them apart from
  // those of other workers.
  auto generation = newWorkerGeneration();
  if (!generation.ok()) return generation.error();

  auto t = std::make_shared<tunnel>();
  std::string pipeName = workerPipeName(*generation);
  t->statusPath = workerStatusPath(*folder, *generation);
  t->runMarkerPath = runMarkerPath(*folder, *generation);
  t->statsPath = workerStatsPath(*folder, *generation);
  t->speedRequestPath = speedRequestPath(*folder, *generation);
  t->speedResultPath = speedResultPath(*folder, *generation);

  clientSettings settings = loadClientSettings();
  if (settings.LogDNSRoutes) resetDNSRoutingLog();
  setDNSRoutingLogEnabled(settings.LogDNSRoutes);
  workerConfig cfg = buildWorkerConfig(transport, server, settings);
  auto token = newSpeedTestToken();
  if (!token.ok()) return token.error();
  cfg.SpeedTestToken = *token;
  // The worker's configuration and the tunnel must hold the same token, so both are set from one
  // value.
  t->speedTestToken = *token;
  cfg.Alternates =
      buildAlternates(transport, fallbackServers, mode, automaticServerMode, server, settings);
  // Counted from the finished alternates, so it has to come after them. It also sets how long
  // waitUpCancelable may wait below.
  cfg.InitialCandidateCount =
      initialCandidateCount(transport, cfg.Alternates, mode, automaticServerMode, server);
  diagnosticLogf(
      "connection policy; server=%s protocol=%s automatic_server=%t initial_candidates=%d "
      "recovery_candidates=%d",
      server.ServerName, protocolDisplayName(transport), automaticServerMode,
      cfg.InitialCandidateCount, static_cast<int64_t>(cfg.Alternates.size()) + 1);
  // Declared at function level, so the destructor wipes the bytes on each return below, including
  // failed launches.
  wipedBytes json;
  {
    std::string text = encodeWorkerConfig(cfg);
    // The vector is empty before this, so a single allocation takes the text and no older buffer
    // with a partial copy is left behind.
    json.b.assign(text.begin(), text.end());
    std::fill(text.begin(), text.end(), '\0');
  }

  // Leftovers under these names must go before the start, or an old status could be read as the
  // new worker's.
  for (const std::string* p :
       {&t->statusPath, &t->statsPath, &t->speedRequestPath, &t->speedResultPath}) {
    (void)deleteFile(*p);
  }
  // The marker has to exist before the process starts, because its absence is how a worker is told
  // to stop.
  if (base::Error err = writeFileAtomic(t->runMarkerPath, "")) {
    return base::errorf("не удалось создать метку запуска: %w", err);
  }
  if (cancelled(cancel)) {
    (void)deleteFile(t->runMarkerPath);
    return errConnectionCancelledByUser;
  }
  auto exe = runningExecutable();
  if (!exe.ok()) {
    removeStartFiles(*t);
    return base::errorf("не удалось определить путь к приложению: %w", exe.error());
  }
  auto params = workerParameters(pipeName, *t);
  if (!params.ok()) {
    removeStartFiles(*t);
    return params.error();
  }
  // The pipe is created before the process, so it already exists when the worker looks for the
  // name on its command line.
  auto pipe = createWorkerConfigPipe(pipeName, win::GetCurrentProcessId());
  if (!pipe.ok()) {
    removeStartFiles(*t);
    return pipe.error();
  }
  // Closes the pipe on every return below. It holds a reference, so it must be declared after
  // pipe: locals are destroyed in reverse order, and the pipe is still alive when it is closed.
  struct closePipe {
    workerConfigPipe& p;
    ~closePipe() { (void)p.Close(); }
  } pipeCloser{*pipe};
  auto process = ops.shellExecuteElevated(*exe, *params, owner);
  if (!process.ok()) {
    removeStartFiles(*t);
    return process.error();
  }
  // From here the tunnel holds the process handle, which the checks, the handoff and the abort
  // rely on.
  t->workerProcess = std::move(*process);

  win::DWORD pid = 0, guiSession = 0, workerSession = 0;
  if (auto failed = checkStartedWorker(*t, pid, guiSession, workerSession)) {
    return t->abortStartedWorker(failed->err, workerAbortLimit, failed->errorStatus);
  }
  diagnosticLogf(
      "worker configuration handoff ready; worker_pid=%d gui_session=%d worker_session=%d",
      static_cast<uint64_t>(pid), static_cast<uint64_t>(guiSession),
      static_cast<uint64_t>(workerSession));
  if (base::Error err =
          pipe->sendWorkerConfig(json.b, t->workerProcess.get(), workerHandoffLimit, cancel)) {
    // After a cancellation by the user the flag is false, so an "error:" status from the worker
    // may not end the abort. For other handoff failures it may.
    return t->abortStartedWorker(err, workerAbortLimit,
                                 !base::is(err, errConnectionCancelledByUser));
  }
  if (base::Error err = t->waitUpCancelable(workerUpLimit(cfg.InitialCandidateCount), cancel)) {
    return t->abortStartedWorker(err, workerAbortLimit, true);
  }
  // Runs only after the worker is up, so every failed launch above leaves the earlier workers'
  // completion step undone.
  if (*previous) (*previous)();
  t->resolveActiveConfig(transport, fallbackServers, mode, server);
  return t;
}

}  // namespace tessaline
