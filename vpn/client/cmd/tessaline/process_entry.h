// Process entry: the internal flags, the role dispatch and the interactive
// client's exit guard.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/ui/gui_instance_windows.h"

namespace tessaline {

struct processFlags {
  std::string tunnelWorker;
  std::string tunnelRecovery;
  int64_t recoveryLockTimeoutMs = 0;
  int64_t recoveryCleanupTimeoutMs = 0;
  std::string status;
  std::string runMarker;
  std::string stats;
  uint64_t parentPid = 0;
  std::string installUpdate;
  uint64_t waitUpdatePid = 0;
  std::string expectedUpdateSHA256;
};

enum class processRole { updater, recovery, worker, interactive };

// The role a parsed command line selects; a value counts when not empty.
processRole selectRole(const processFlags& flags);

// What the interactive branch calls, replaceable so the exit guard can be
// tested without a window.
struct interactiveClientOps {
  std::function<base::Result<guiInstanceResult>()> acquireInstance;
  std::function<void(std::shared_ptr<guiInstance>)> runGUI;
  std::function<void(const std::string& title, const std::string& text)> showError;
  std::function<std::string()> stackTrace;
};
interactiveClientOps defaultInteractiveClientOps();

// Steps of the interactive client after the log is open. Never throws.
void runInteractiveClient(const interactiveClientOps& ops);

// The whole entry; returns the process exit code.
int processMain(int argc, char** argv);

}  // namespace tessaline
