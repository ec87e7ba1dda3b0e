#include "scenario_steps.h"

#include <cstdio>
#include <optional>
#include <thread>

#include "client/wintun/embedded_wintun.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/tunnel_interface_windows.h"
#include "vpn/client/cmd/tessaline/tunnel/tunnel_release_windows.h"

namespace tessaline::scenario {

using namespace std::chrono_literals;

int failedStep(const char* what, const base::Error& err) {
  std::fprintf(stderr, "tsl-leak-scenario: %s: %s\n", what, err.message().c_str());
  return 1;
}

bool awaitHost(const std::function<bool()>& reached, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (reached()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void diagnosticLogOff() {
  setDiagnosticLogHooks(
      {.folder = [] { return base::Result<std::string>(base::newError("log off")); }});
}

base::Error tunnelAdapter::start(const std::string& name, const std::string& tunnelType) {
  if (auto err = wintun::configureEmbeddedWintun()) return err;
  auto created = wintun::CreateAdapter(name, tunnelType, std::nullopt);
  if (!created) return created.error();
  adapter = *created;
  luid = adapter->LUID();
  auto s = adapter->StartSession(0x400000);
  if (!s) return s.error();
  session = *s;
  // The TUN gets its carrier once the session is attached, a moment later.
  if (!awaitHost([&] {
        auto row = ipHelper()->ifRow(luid);
        return row && row->OperStatus == win::IfOperStatusUp;
      })) {
    return base::newError("the tunnel adapter never came up");
  }
  return {};
}

base::Error tunnelAdapter::close() {
  session.End();
  return adapter->Close();
}

base::Error tearDownThroughHandle(tunnelHandle& h) {
  // The closes and the stop run on threads of their own; a loaded machine
  // must not turn them into failures.
  scopedTunnelTeardownLimits limits({.closeTimeout = 30s, .releaseTimeout = 30s});
  auto stopped = stopNativeLeakMonitorBounded(&h, 30s);
  if (!stopped.stopped || stopped.err) return base::errorf("monitor stop: %w", stopped.err);
  if (h.luid != 0) {
    if (auto err = deconfigureInterfaceChecked(h.luid))
      return base::errorf("policy release: %w", err);
  }
  return restoreOrdinaryPhysicalAfterPolicyRelease(&h, true, {}, defaultPhysicalRestoreWork());
}

}  // namespace tessaline::scenario
