/*
 * Follows a connected tunnel and shows its state in the window. startMonitoring ends the previous
 * run, then starts two threads under one stop signal: one checks internet access once, the other
 * reads the tunnel's counters and status every second. Both hand their findings over through
 * uiSynchronizeWithin, and these are dropped if ui.active is no longer that tunnel. Status lines
 * are mapped to labels, colours and the power button's state, and a failed internet check, kept in
 * connectivityProblem, replaces the connected message.
 */
#include "vpn/client/cmd/tessaline/ui/monitoring_windows.h"

#include <utility>

#include <QLabel>

#include "base/host_port.h"
#include "base/strings.h"
#include "vpn/client/cmd/tessaline/account/api_http.h"
#include "vpn/client/cmd/tessaline/account/external_ip.h"
#include "vpn/client/cmd/tessaline/common/unicode_lower.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/ui/powerbutton_windows.h"
#include "vpn/client/cmd/tessaline/ui/session_windows.h"
#include "vpn/client/cmd/tessaline/ui/status_windows.h"
#include "vpn/client/cmd/tessaline/ui/ui_sync_windows.h"
#include "vpn/client/cmd/tessaline/ui/widget_style_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_launch_windows.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;

constexpr auto kMonitorTick = 1s;
constexpr auto kExitAddressWait = 10s;
constexpr auto kExitAddressPoll = 250ms;
constexpr auto kInternetLookupLimit = 5s;
constexpr const char* kInternetProblem =
    "Туннель поднят, но проверка доступа в интернет не прошла.";

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

void setLabel(QLabel* label, const std::string& text) {
  if (label) label->setText(qtText(text));
}

// The exit address the worker measured through the tunnel, asked again
// until it is there or the wait is over.
base::Error awaitWorkerExitAddress(const tunnel& t, const base::ContextPtr& stop) {
  // The address is asked for before the time is checked, so it is asked at least once; a poll
  // every 250 ms allows about 40 tries in the 10 seconds. A stop ends the wait early with the same
  // error as a timeout, and runInternetCheck then keeps that error from the window.
  auto until = std::chrono::steady_clock::now() + kExitAddressWait;
  for (;;) {
    auto [address, present] = t.VPNExternalIP();
    if (present) {
      diagnosticLogf("VPN internet verification succeeded; exit_ip=%s", address);
      return {};
    }
    if (std::chrono::steady_clock::now() >= until) break;
    if (stop->waitFor(kExitAddressPoll)) break;
  }
  return base::newError("VPN-worker не сообщил адрес выхода");
}

base::Error lookUpExitAddress() {
  auto address = fetchExternalIPWithClient(directHTTPClient(kInternetLookupLimit));
  if (!address.ok()) return address.error();
  diagnosticLogf("VPN internet verification succeeded; exit_ip=%s", *address);
  return {};
}

void applyInternetCheck(clientUI& ui, const std::shared_ptr<tunnel>& t, const base::Error& err) {
  // A result for a tunnel that has since been replaced or closed must not change what the window
  // shows now.
  if (ui.active != t) return;
  if (!err) {
    ui.connectivityProblem.clear();
    return;
  }
  ui.connectivityProblem = kInternetProblem;
  setVPNError(ui, "Интернет через VPN недоступен", ui.connectivityProblem);
}

void runInternetCheck(clientUI& ui, base::ContextPtr loop, bool onlyDomains,
                      std::shared_ptr<tunnel> t, base::ContextPtr stop) {
  base::Error err = onlyDomains ? awaitWorkerExitAddress(*t, stop) : lookUpExitAddress();
  if (err) diagnosticLogf("VPN internet verification failed: %v", err);
  if (stop->done()) return;
  uiSynchronizeWithin(loop, [&ui, t, err] { applyInternetCheck(ui, t, err); });
}

void applyMonitorTick(clientUI& ui, const std::shared_ptr<tunnel>& t, std::chrono::nanoseconds up,
                      const workerStats& stats, const std::string& status) {
  if (ui.active != t) return;
  setLabel(ui.durationValue, formatConnectionDuration(up));
  setLabel(ui.subscriptionLabel, ui.accountResponse.subscriptionText(wallClock::now()));
  if (stats.valid) {
    setLabel(ui.downloadValue, "↓ " + formatBytes(stats.received));
    setLabel(ui.uploadValue, "↑ " + formatBytes(stats.sent));
  }
  applyWorkerStatus(ui, status);
}

void runMonitor(clientUI& ui, base::ContextPtr loop, base::ContextPtr stop,
                std::shared_ptr<tunnel> t, std::chrono::system_clock::time_point connectedAt) {
  while (!stop->waitFor(kMonitorTick)) {
    // Read here and not in the posted function, so a slow answer from the tunnel holds up this
    // thread and not the window.
    workerStats stats = t->Stats();
    std::string status = t->Status();
    auto up = std::chrono::system_clock::now() - connectedAt;
    uiSynchronizeWithin(
        loop, [&ui, t, up, stats, status] { applyMonitorTick(ui, t, up, stats, status); });
  }
}

// The status of a connected line: a failed internet check stays in view.
void showConnectedStatus(clientUI& ui, const std::string& protocolStatus) {
  if (!ui.connectivityProblem.empty()) {
    setVPNError(ui, "Интернет через VPN недоступен", ui.connectivityProblem);
    return;
  }
  setStatus(ui, "VPN защищает соединение", protocolStatus, successColor);
}

void applyUpLabel(clientUI& ui, const std::string& label) {
  // The session is saved and logged only when syncActiveConnectionLabel reports true; the labels
  // below are refreshed on every "up:" line.
  if (ui.active && ui.active->syncActiveConnectionLabel(label)) {
    auto [server, transport] = ui.active->ActiveConnection();
    saveLastSession(server);
    diagnosticLogf("active worker connection synchronized; server=%s protocol=%s",
                   server.ServerName, protocolDisplayName(transport));
  }
  updateConnectedServerLabels(ui, connectionServerName(label));
  showConnectedStatus(ui, activeProtocolStatus(connectionProtocolName(label)));
}

void showLost(clientUI& ui, const std::string& serverText) {
  setLabel(ui.serverValue, serverText);
  setLabel(ui.locationValue, "—");
}

}  // namespace

void stopMonitoring(clientUI& ui) {
  closeAndClear(ui.monitorStop);
}

void startMonitoring(clientUI& ui, std::shared_ptr<tunnel> t) {
  // The old signal has to be closed before ui.monitorStop is overwritten, or the earlier threads
  // could no longer be told to stop.
  stopMonitoring(ui);
  ui.monitorStop = newStopSignal();
  // Mode and connection time are copied before the threads start, so the threads read no field of
  // ui themselves.
  const bool onlyDomains = ui.settings.TrafficMode == "only_domains";
  base::ContextPtr loop = uiLoopContext();
  base::ContextPtr stop = ui.monitorStop.done;
  ui.monitorThreads.start(
      [&ui, loop, onlyDomains, t, stop] { runInternetCheck(ui, loop, onlyDomains, t, stop); });
  ui.monitorThreads.start(
      [&ui, loop, stop, t, at = ui.connectedAt] { runMonitor(ui, loop, stop, t, at); });
}

// Here only a failed disconnection sets disconnectRetry and every other recognised line clears it;
// the power button uses it to offer the disconnection again. A line that matches nothing, an empty
// one included, leaves the window as it was.
void applyWorkerStatus(clientUI& ui, const std::string& line) {
  const std::string status(base::trimSpace(line));
  // Call it only after startsWith has matched: substr throws when the prefix is longer than the
  // line.
  auto detailAfter = [&](std::string_view prefix) {
    return std::string(base::trimSpace(std::string_view(status).substr(prefix.size())));
  };
  if (startsWith(status, "up:")) {
    ui.disconnectRetry = false;
    applyUpLabel(ui, detailAfter("up:"));
  } else if (status == "up") {
    ui.disconnectRetry = false;
    std::string transport = ui.active ? ui.active->ActiveConnection().second : std::string();
    showConnectedStatus(ui, activeProtocolStatus(transport));
  } else if (startsWith(status, "reconnecting")) {
    ui.disconnectRetry = false;
    showLost(ui, "переподключение…");
    std::string detail =
        startsWith(status, "reconnecting:") ? detailAfter("reconnecting:") : status;
    // Empty only for "reconnecting:" with nothing after it; a bare "reconnecting" is shown as it
    // is.
    if (detail.empty()) detail = "Связь с сервером потеряна, выполняется восстановление…";
    setStatus(ui, "Переподключение", detail, warningColor);
    setPowerState(ui, powerVisualState::waiting);
  } else if (startsWith(status, "degraded:")) {
    ui.disconnectRetry = false;
    showLost(ui, "нет соединения");
    setVPNError(ui, "Соединение потеряно", detailAfter("degraded:"));
  } else if (startsWith(status, "error:")) {
    ui.disconnectRetry = false;
    showLost(ui, "нет соединения");
    setVPNError(ui, "Ошибка туннеля", detailAfter("error:"));
  } else if (startsWith(status, "down-error:")) {
    ui.disconnectRetry = true;
    setVPNError(ui, "Отключение не завершено", detailAfter("down-error:"));
  }
}

void updateConnectedServerLabels(clientUI& ui, const std::string& name) {
  setLabel(ui.serverValue, name);
  // Names are compared without regard to case and the first match wins. With no match the location
  // becomes a dash, but the address label keeps its text.
  const std::string wanted = lowerUnicode(name);
  for (const serverConfig& s : ui.servers) {
    if (lowerUnicode(s.ServerName) != wanted) continue;
    setLabel(ui.externalIPValue, serverPublicAddress(s));
    setLabel(ui.locationValue, base::trimSpace(s.Location).empty() ? "—" : s.Location);
    return;
  }
  setLabel(ui.locationValue, "—");
}

std::string serverPublicAddress(const serverConfig& s) {
  for (const std::string* field : {&s.AmneziaWGEndpoint, &s.RealityEndpoint, &s.HysteriaEndpoint}) {
    const std::string_view endpoint = base::trimSpace(*field);
    if (endpoint.empty()) continue;
    std::string host, port;
    // "host:443" gives "host". An endpoint that does not split is used whole, so a bracketed host
    // without a port still loses its brackets below. out may point into host, so the result is
    // copied before host goes.
    std::string_view out =
        base::splitHostPort(endpoint, host, port) ? endpoint : std::string_view(host);
    while (!out.empty() && out.front() == '[') out.remove_prefix(1);
    while (!out.empty() && out.back() == ']') out.remove_suffix(1);
    return std::string(out);
  }
  return "—";
}

}  // namespace tessaline
