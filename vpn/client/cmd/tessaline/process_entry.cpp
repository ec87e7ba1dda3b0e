#include "vpn/client/cmd/tessaline/process_entry.h"

#include <exception>
#include <iostream>

#include "base/flags.h"
#include "base/format.h"
#include "base/utf16.h"
#include "platform/win/stacktrace.h"
#include "platform/win/winuser.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/gui/gui_windows.h"
#include "vpn/client/cmd/tessaline/update/updater_windows.h"
#include "vpn/client/cmd/tessaline/worker/recovery_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_windows.h"

namespace tessaline {
namespace {

constexpr const char* kMessageBoxTitle = "Korvestane VPN";

void defineFlags(base::FlagSet& fs, processFlags& f) {
  fs.addString("tunnel-worker", &f.tunnelWorker,
               "internal: run as the elevated tunnel worker for the protected configuration "
               "channel, instead of showing the GUI");
  fs.addString("tunnel-recovery", &f.tunnelRecovery,
               "internal: run bounded elevated VPN network recovery");
  fs.addInt64("recovery-lock-timeout-ms", &f.recoveryLockTimeoutMs,
              "internal: maximum recovery mutex wait in milliseconds");
  fs.addInt64("recovery-cleanup-timeout-ms", &f.recoveryCleanupTimeoutMs,
              "internal: maximum recovery cleanup time in milliseconds");
  fs.addString("status", &f.status, "internal: worker mode status output file");
  fs.addString("run-marker", &f.runMarker, "internal: worker mode stop-signal file");
  fs.addString("stats", &f.stats, "internal: worker mode live traffic-counters output file");
  fs.addUint64("parent-pid", &f.parentPid, "internal: GUI process watched by the elevated worker");
  fs.addString("install-update", &f.installUpdate,
               "internal: replace this executable after an update");
  fs.addUint64("wait-update-pid", &f.waitUpdatePid,
               "internal: process to wait for before replacing the executable");
  fs.addString("expected-update-sha256", &f.expectedUpdateSHA256,
               "internal: expected SHA-256 of the downloaded update");
}

void showErrorBox(const std::string& title, const std::string& text) {
  auto wideTitle = base::toUtf16(title);
  auto wideText = base::toUtf16(text);
  if (!wideTitle || !wideText) return;
  win::MessageBoxW(nullptr, wideText->c_str(), wideTitle->c_str(), win::MB_OK | win::MB_ICONERROR);
}

std::string describeFault(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

}  // namespace

processRole selectRole(const processFlags& flags) {
  if (!flags.installUpdate.empty()) return processRole::updater;
  if (!flags.tunnelRecovery.empty()) return processRole::recovery;
  if (!flags.tunnelWorker.empty()) return processRole::worker;
  return processRole::interactive;
}

interactiveClientOps defaultInteractiveClientOps() {
  interactiveClientOps ops;
  ops.acquireInstance = [] { return acquireGUIInstance(); };
  ops.runGUI = [](std::shared_ptr<guiInstance> instance) { runGUI(std::move(instance)); };
  ops.showError = showErrorBox;
  ops.stackTrace = [] { return win::currentThreadStackTrace(); };
  return ops;
}

void runInteractiveClient(const interactiveClientOps& ops) {
  std::exception_ptr fault;
  try {
    auto acquired = ops.acquireInstance();
    if (!acquired) {
      ops.showError(kMessageBoxTitle,
                    "Не удалось проверить запущенный экземпляр: " + acquired.error().message());
    } else if (!acquired->primary) {
      diagnosticLogf("secondary GUI instance exiting after activating primary instance");
    } else {
      std::shared_ptr<guiInstance> instance = acquired->instance;
      auto closeInstance = [&] {
        if (instance) instance->Close();
      };
      try {
        ops.runGUI(instance);
      } catch (...) {
        closeInstance();
        throw;
      }
      closeInstance();
    }
  } catch (...) {
    fault = std::current_exception();
  }
  // The exit guard.
  if (fault) {
    diagnosticLogf("gui panic; recovered=%v stack=%q", describeFault(fault), ops.stackTrace());
    ops.showError(kMessageBoxTitle,
                  "Приложение аварийно завершило работу. Подробности сохранены в журнале "
                  "диагностики.");
  }
  diagnosticLogf("gui process exiting");
}

int processMain(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  processFlags flags;
  base::FlagSet fs(argc > 0 ? argv[0] : "tessaline");
  defineFlags(fs, flags);
  switch (fs.parse(args)) {
    case base::FlagSet::Outcome::help:
      std::cerr << fs.usage();
      return 0;
    case base::FlagSet::Outcome::error:
      std::cerr << fs.errorText() << "\n" << fs.usage();
      return 2;
    case base::FlagSet::Outcome::ok:
      break;
  }

  switch (selectRole(flags)) {
    case processRole::updater:
      initDiagnosticLog("updater");
      return runUpdateInstaller(flags.installUpdate, flags.waitUpdatePid,
                                flags.expectedUpdateSHA256);
    case processRole::recovery:
      return runTunnelRecovery(flags.tunnelRecovery, flags.status, flags.recoveryLockTimeoutMs,
                               flags.recoveryCleanupTimeoutMs);
    case processRole::worker:
      initDiagnosticLog("worker");
      return runWorker(flags.tunnelWorker, flags.status, flags.runMarker, flags.stats,
                       flags.parentPid);
    case processRole::interactive:
      holdCloseSignals();
      initDiagnosticLog("gui");
      runInteractiveClient(defaultInteractiveClientOps());
      break;
  }
  return 0;
}

}  // namespace tessaline
