/*
 * Drives a connection attempt from the user's choice to a monitored tunnel or an error on screen.
 * The UI thread picks the servers, numbers the attempt and starts a background half, which ranks
 * servers if asked, starts the tunnel and hands the outcome back. The number decides who owns the
 * result: cancelling raises it, so a late outcome no longer matches and its worker goes back to
 * the background half to be stopped. A one-place channel then reports how the teardown went to
 * whoever waits for the attempt to end.
 */
#include "vpn/client/cmd/tessaline/ui/controller_windows.h"

#include <thread>
#include <utility>

#include <QComboBox>
#include <QLabel>

#include "base/format.h"
#include "base/strings.h"
#include "tessaline/build_config.h"
#include "vpn/client/cmd/tessaline/account/server_ping.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"
#include "vpn/client/cmd/tessaline/routing/traffic_policy.h"
#include "vpn/client/cmd/tessaline/ui/disconnect_windows.h"
#include "vpn/client/cmd/tessaline/ui/monitoring_windows.h"
#include "vpn/client/cmd/tessaline/ui/session_windows.h"
#include "vpn/client/cmd/tessaline/ui/status_windows.h"
#include "vpn/client/cmd/tessaline/ui/ui_sync_windows.h"
#include "vpn/client/cmd/tessaline/ui/widget_style_windows.h"
#include "vpn/client/cmd/tessaline/ui/window_handle_windows.h"
#include "vpn/client/cmd/tessaline/worker/worker_errors.h"
#include "vpn/client/cmd/tessaline/worker/worker_launch_windows.h"

namespace tessaline {
namespace {

// The one attempt that is running: its number, its cancel and its report.
struct attemptHandle {
  // Copies taken on the UI thread. The background half works from these, because the matching
  // fields of clientUI are cleared or replaced as soon as the attempt is cancelled or another one
  // begins.
  uint64_t number = 0;
  base::ContextPtr cancel;
  std::shared_ptr<base::Channel<base::Error>> done;
};

attemptHandle beginConnectionAttempt(clientUI& ui) {
  // Raising the number makes any earlier attempt stale. If attempt 7 is still finishing when 8
  // begins, its outcome compares 7 with 8 and cannot touch the new state.
  ui.connectionAttempt++;
  ui.disconnectRetry = false;
  ui.connectionCancel = newStopSignal();
  ui.connectionDone = std::make_shared<base::Channel<base::Error>>(1);
  return {ui.connectionAttempt, ui.connectionCancel.done, ui.connectionDone};
}

std::vector<serverConfig> serversExcluding(const std::vector<serverConfig>& servers, size_t k) {
  std::vector<serverConfig> out;
  for (size_t i = 0; i < servers.size(); ++i) {
    if (i != k) out.push_back(servers[i]);
  }
  return out;
}

// True when at least one server has a usable protocol for the mode. It lets an automatic
// connection be refused before an attempt is opened.
bool anyServerFor(const std::vector<serverConfig>& servers, std::string_view mode) {
  for (const serverConfig& s : servers) {
    if (!protocolFallbackOrder(mode, s).empty()) return true;
  }
  return false;
}

// The connected state of a current attempt that came up.
void showConnected(clientUI& ui, const connectionResult& r) {
  diagnosticLogf("connected; server=%s protocol=%s", r.server.ServerName,
                 protocolDisplayName(r.transport));
  saveLastSession(r.server);
  ui.active = r.worker;
  ui.disconnectRetry = false;
  ui.connectedAt = std::chrono::system_clock::now();
  ui.connectivityProblem.clear();
  // The value labels are checked one by one, since the active window may have no such widget and
  // its pointer is then null.
  if (ui.externalIPValue) ui.externalIPValue->setText(qtText(serverPublicAddress(r.server)));
  if (ui.durationValue) ui.durationValue->setText(qtText("00:00:00"));
  updateConnectedServerLabels(ui, r.server.ServerName);
  if (ui.downloadValue) ui.downloadValue->setText(qtText("↓ 0 Б"));
  if (ui.uploadValue) ui.uploadValue->setText(qtText("↑ 0 Б"));
  if (ui.protectionValue) {
    ui.protectionValue->setText(
        qtText(protectionLabel(ui.settings, ui.settings.killSwitchEnabled())));
  }
  setBusy(ui, false);
  setStatus(ui, "VPN защищает соединение", activeProtocolStatus(r.transport), successColor);
  startMonitoring(ui, r.worker);
}

// The UI thread's decision on a finished attempt; the worker it hands back
// (a stale attempt's) is stopped by the background half.
std::shared_ptr<tunnel> applyConnectionOutcome(clientUI& ui, uint64_t attempt,
                                               const base::Error& err,
                                               const connectionResult& result) {
  // Stale: the fields of clientUI may already belong to a newer attempt, so nothing is changed.
  // The worker is null if the attempt failed, and then there is nothing to stop.
  if (attempt != ui.connectionAttempt) return result.worker;
  // The attempt is settled, so its cancel is dropped without being closed. While it stayed set,
  // cancelPendingConnection would take the next press of the power button for a cancellation.
  ui.connectionCancel = stopSignal{};
  ui.connectionDone = nullptr;
  if (!err) {
    showConnected(ui, result);
    return nullptr;
  }
  setBusy(ui, false);
  if (base::is(err, errConnectionCancelledByUser)) {
    setStatus(ui, "VPN выключен", "Попытка подключения отменена пользователем.", mutedTextColor);
  } else {
    diagnosticLogf("error: Подключение не удалось: %v", err);
    setVPNError(ui, "Подключение не удалось", userFacingConnectionError(err));
  }
  return nullptr;
}

// Hands the outcome to the UI thread and stops what it gives back. The wait
// ends with the window loop: then nobody will take the worker, so it is
// stopped here as a stale one.
base::Error finishConnectionAttempt(clientUI& ui, const base::ContextPtr& loop, uint64_t attempt,
                                    const base::Error& err, const connectionResult& result) {
  // Shared with the posted closure, which may still exist after this function has stopped waiting.
  // The one place lets the UI thread leave its decision without waiting for a receiver.
  auto handBack = std::make_shared<base::Channel<std::shared_ptr<tunnel>>>(1);
  uiSynchronizeWithin(loop, [&ui, handBack, attempt, err, result] {
    handBack->trySend(applyConnectionOutcome(ui, attempt, err, result));
  });
  std::optional<std::shared_ptr<tunnel>> decided = handBack->recv(loop);
  // The UI thread ends the loop, so once it has ended a decision is either
  // queued already or never made.
  if (!decided) decided = handBack->tryRecv();
  // A decision that holds null means the UI thread kept the worker or there was none. No decision
  // at all means nobody took it, so the attempt's own worker is stopped here.
  std::shared_ptr<tunnel> stale = decided ? *decided : result.worker;
  if (!stale) return {};
  if (base::Error stopErr = connectionControllerOperations().stopTunnel(*stale)) {
    diagnosticLogf("cancelled connection cleanup not confirmed: %v", stopErr);
    return stopErr;
  }
  return {};
}

// Picks what a waiter must know about leftovers, not whether the connection succeeded. An attempt
// that merely failed to connect reports an empty error; a stop that failed, or a start whose own
// teardown was not confirmed, is passed on.
base::Error connectionAttemptTeardownError(const base::Error& cleanup, const base::Error& connect) {
  if (cleanup) return cleanup;
  if (base::is(connect, errWorkerTeardownUnconfirmed)) return connect;
  return {};
}

void reportConnectionAttemptDone(const std::shared_ptr<base::Channel<base::Error>>& done,
                                 const base::Error& value) {
  // The value is queued before the channel closes, so someone who starts waiting later can still
  // collect it.
  done->trySend(value);
  done->close();
}

struct connectRequest {
  std::vector<serverConfig> fallbacks;
  std::string mode;
  std::string title;
  bool automatic = false;
  serverConfig server;
  win::HWND owner = nullptr;
};

base::Result<connectionResult> connectToServer(clientUI& ui, const base::ContextPtr& loop,
                                               const connectRequest& req, uint64_t attempt,
                                               const base::ContextPtr& cancel) {
  // An empty order means that this server has nothing to offer for the mode, so the attempt fails
  // before any worker is launched. Otherwise the first entry is the transport to start with.
  std::vector<std::string> order = protocolFallbackOrder(req.mode, req.server);
  if (order.empty()) {
    if (req.mode == protocolAuto) {
      return base::errorf("сервер %s не предлагает ни одного поддерживаемого протокола",
                          req.server.ServerName);
    }
    return base::errorf("сервер %s не поддерживает %s", req.server.ServerName,
                        protocolDisplayName(req.mode));
  }
  std::string detail = base::sprintf(
      "%s · %s. Запускаю защищённый VPN-компонент; Windows может запросить разрешение UAC.",
      req.server.ServerName, protocolDisplayName(order.front()));
  // Only while the attempt is current: a cancelled one must not show itself
  // as connecting again.
  uiSynchronizeWithin(loop, [&ui, title = req.title, detail, attempt] {
    if (ui.connectionAttempt == attempt) setStatus(ui, title, detail, accentColor);
  });
  auto started = connectionControllerOperations().startTunnel(
      order.front(), req.fallbacks, req.mode, req.automatic, req.owner, req.server, cancel);
  if (!started.ok()) return started.error();
  // Server and transport are read back from the tunnel, not from the request: the start was given
  // fallbacks, so what came up can differ from what was asked for first.
  auto [server, transport] = (*started)->ActiveConnection();
  return connectionResult{*started, server, transport};
}

void finishAttempt(clientUI& ui, const base::ContextPtr& loop, const attemptHandle& attempt,
                   const base::Result<connectionResult>& connected) {
  base::Error connectErr = connected.ok() ? base::Error() : connected.error();
  // A failed attempt carries an empty result with a null worker, so finishConnectionAttempt finds
  // nothing to stop even when the attempt has gone stale.
  connectionResult result = connected.ok() ? *connected : connectionResult{};
  base::Error cleanup = finishConnectionAttempt(ui, loop, attempt.number, connectErr, result);
  reportConnectionAttemptDone(attempt.done, connectionAttemptTeardownError(cleanup, connectErr));
}

void runConnectOne(clientUI& ui, base::ContextPtr loop, attemptHandle attempt, connectRequest req) {
  finishAttempt(ui, loop, attempt, connectToServer(ui, loop, req, attempt.number, attempt.cancel));
}

void runConnectAuto(clientUI& ui, base::ContextPtr loop, attemptHandle attempt,
                    std::vector<serverConfig> ordered, std::vector<std::string> identities,
                    std::string mode, win::HWND owner) {
  auto ranked = rankServersForAutomaticConnection(ordered, identities, mode);
  if (!ranked.ok()) {
    finishAttempt(ui, loop, attempt, ranked.error());
    return;
  }
  connectRequest req;
  // The best-ranked server becomes the primary and the rest keep their ranking as fallbacks: a
  // ranking of B, C, A tries B with C and A behind it.
  req.server = ranked->front().cfg;
  for (size_t i = 1; i < ranked->size(); ++i) req.fallbacks.push_back((*ranked)[i].cfg);
  req.mode = mode;
  req.title = "Автоматический выбор";
  req.automatic = true;
  req.owner = owner;
  diagnosticLogf("automatic connection prepared; primary=%s fallback_servers=%d protocol_mode=%s",
                 req.server.ServerName, req.fallbacks.size(), protocolDisplayName(mode));
  finishAttempt(ui, loop, attempt, connectToServer(ui, loop, req, attempt.number, attempt.cancel));
}

}  // namespace

// The position of a mode in the protocol list, the inverse of protocolModeFromIndex; the two must
// change together with the list's order. Both treat what they don't recognise as automatic: an
// unknown mode gives 0, and an index of -1 gives protocolAuto.
int protocolModeIndex(std::string_view mode) {
  if (mode == protocolAmneziaWG) return 1;
  if (mode == protocolRealityDirect) return 2;
  if (mode == protocolHysteria2) return 3;
  return 0;
}

std::string protocolModeFromIndex(int index) {
  switch (index) {
    case 1:
      return std::string(protocolAmneziaWG);
    case 2:
      return std::string(protocolRealityDirect);
    case 3:
      return std::string(protocolHysteria2);
    default:
      return std::string(protocolAuto);
  }
}

bool connectionSwitchDisabled(std::string_view connectMode) {
  return base::equalFoldASCII(base::trimSpace(connectMode), "disabled");
}

// The start and stop calls behind one mutable static, so either can be replaced. Background halves
// read it without a lock, so a replacement has to be in place before an attempt begins.
connectionControllerOps& connectionControllerOperations() {
  static connectionControllerOps ops{
      [](std::string_view transport, const std::vector<serverConfig>& fallbacks,
         std::string_view mode, bool automatic, win::HWND owner, const serverConfig& server,
         const base::ContextPtr& cancel) {
        return startTunnelCancelable(transport, fallbacks, mode, automatic, owner, server, cancel);
      },
      [](tunnel& t) { return Stop(t); }};
  return ops;
}

void togglePower(clientUI& ui) {
  // Comes before the busy test because a running attempt sets busy itself; in the other order the
  // button could not cancel it.
  if (cancelPendingConnection(ui)) return;
  if (ui.busy) return;
  if (ui.active) {
    beginDisconnect(ui);
    return;
  }
  if (!ui.servers.empty() && selectionReady(ui).first) beginSelectedConnection(ui);
}

void beginSelectedConnection(clientUI& ui) {
  if (connectionSwitchDisabled(build::kConnectMode)) {
    setStatus(ui, "Режим визуальной проверки",
              "VPN-подключение отключено в этой локальной тестовой сборке.", warningColor);
    return;
  }
  auto [ready, problem] = selectionReady(ui);
  if (!ready) {
    if (!problem.empty()) setStatus(ui, "Нельзя подключиться", problem, warningColor);
    return;
  }
  const std::string mode = protocolModeFromIndex(ui.protocolCombo->currentIndex());
  const int index = ui.serverCombo->currentIndex();
  diagnosticLogf(
      "connection requested; selection=%s selection_index=%d protocol_mode=%s "
      "available_servers=%d",
      index == 0 ? std::string("automatic") : ui.servers[static_cast<size_t>(index - 1)].ServerName,
      index, protocolDisplayName(mode), ui.servers.size());
  if (index == 0) {
    beginConnectAuto(ui, ui.servers, mode);
    return;
  }
  // Entry 0 of the server list is the automatic choice, so the servers are shifted by one: with
  // four servers, index 3 picks servers[2] and leaves servers 0, 1 and 3 as fallbacks.
  const size_t k = static_cast<size_t>(index - 1);
  beginConnectOne(ui, serversExcluding(ui.servers, k), mode, "Подключение", false, ui.servers[k]);
}

void beginConnectAuto(clientUI& ui, const std::vector<serverConfig>& servers,
                      const std::string& mode) {
  std::vector<serverConfig> ordered =
      serversInAutomaticOrder(servers, ui.accountResponse.AutomaticServerOrder);
  // Checked before beginConnectionAttempt, so a refusal leaves no pending attempt, no cancel
  // signal and no busy state to undo.
  if (!anyServerFor(ordered, mode)) {
    setStatusWithPowerFailure(ui, "Подключение не удалось",
                              "Нет серверов для выбранного протокола.", errorColor, true);
    return;
  }
  attemptHandle attempt = beginConnectionAttempt(ui);
  setBusy(ui, true);
  setStatus(ui, "Автоматический выбор",
            "Учитываю доступность выбранного протокола и задержку с этого компьютера…",
            accentColor);
  // The lists, the mode and the window handle are gathered here on the UI thread and owned by the
  // closure, so the ranking does not read clientUI while the UI thread changes it. The reference
  // to ui holds because the work threads are joined before its other fields go.
  ui.work.start([&ui, loop = uiLoopContext(), attempt, ordered = std::move(ordered),
                 identities = ui.accountResponse.AutomaticServerOrder, mode,
                 owner = hwndOf(ui.mw)]() mutable {
    runConnectAuto(ui, loop, attempt, std::move(ordered), std::move(identities), mode, owner);
  });
}

void beginConnectOne(clientUI& ui, const std::vector<serverConfig>& fallbacks,
                     const std::string& mode, const std::string& title, bool serverFallback,
                     const serverConfig& server) {
  diagnosticLogf("manual connection prepared; server=%s protocol_mode=%s server_fallback=%t",
                 server.ServerName, protocolDisplayName(mode), serverFallback);
  attemptHandle attempt = beginConnectionAttempt(ui);
  setBusy(ui, true);
  setStatus(ui, title, "Подготавливаю туннель и жду подтверждённый handshake…", accentColor);
  connectRequest req{fallbacks, mode, title, serverFallback, server, hwndOf(ui.mw)};
  ui.work.start([&ui, loop = uiLoopContext(), attempt, req = std::move(req)]() mutable {
    runConnectOne(ui, loop, attempt, std::move(req));
  });
}

// Returns true only if an attempt was pending. The status changes at once, without waiting for the
// background half, which finds its number outdated later and stops any worker it obtained.
// connectionDone is left set, so the teardown can still be awaited.
bool cancelPendingConnection(clientUI& ui) {
  if (!ui.connectionCancel) return false;
  closeAndClear(ui.connectionCancel);
  ui.connectionAttempt++;
  diagnosticLogf("pending connection cancelled by user");
  setBusy(ui, false);
  setStatus(ui, "VPN выключен", "Попытка подключения отменена пользователем.", mutedTextColor);
  return true;
}

// Hands back the report channel even when nothing is pending any more: an attempt the user
// cancelled a moment ago may still be stopping its worker, and logout can wait for that too. It is
// null when no attempt has left one. The status is left to the caller.
std::shared_ptr<base::Channel<base::Error>> cancelPendingConnectionForAccountLogout(clientUI& ui) {
  std::shared_ptr<base::Channel<base::Error>> done = ui.connectionDone;
  if (ui.connectionCancel) {
    closeAndClear(ui.connectionCancel);
    ui.connectionAttempt++;
    diagnosticLogf("pending connection cancelled after account revocation");
  }
  return done;
}

void cancelPendingConnectionAtExit(clientUI& ui, std::chrono::milliseconds limit) {
  // Taken before the field is cleared below; this copy is what the wait uses.
  std::shared_ptr<base::Channel<base::Error>> done = ui.connectionDone;
  if (!ui.connectionCancel) return;
  closeAndClear(ui.connectionCancel);
  ui.connectionAttempt++;
  ui.connectionDone = nullptr;
  diagnosticLogf("pending connection cancelled at exit");
  if (!done) return;
  auto reported = done->recvFor(limit);
  // Nothing received from a channel that is still open means the limit ran out. A received empty
  // error is a clean end and is not logged.
  if (!reported && !done->closed()) {
    diagnosticLogf("pending connection did not report within %s at exit", limit);
  } else if (reported && *reported) {
    diagnosticLogf("pending connection cleanup at exit failed: %v", *reported);
  }
}

std::string userFacingConnectionError(const base::Error& err) {
  // Tested first because it has its own advice: here the new connection was never started, while
  // the cases below concern an attempt that was.
  if (base::is(err, errPreviousWorkerTeardownTimeout)) {
    return "Предыдущее VPN-подключение не завершило безопасную очистку за 20 секунд. Новое "
           "подключение не запущено. Закройте другие экземпляры Korvestane и повторите попытку.";
  }
  const std::string text = err.message();
  // The text is searched as well as the error's identity, so a message that was carried over as
  // plain text still gets the same advice. Any other error is shown in its own words.
  if (base::is(err, errWorkerTeardownUnconfirmed) || base::is(err, errTunnelCleanupIncomplete) ||
      text.find("VPN-worker не завершил очистку") != std::string::npos ||
      text.find(errTunnelCleanupIncomplete.message()) != std::string::npos) {
    return "Не удалось безопасно завершить неудачную попытку подключения. Подождите несколько "
           "секунд и повторите. Если ошибка повторится, перезапустите Korvestane.";
  }
  return text;
}

}  // namespace tessaline
