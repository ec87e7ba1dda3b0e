/*
 * Sends the diagnostic log to the account service after the user agrees, and reports the outcome
 * over the main window. The checks run in order on the UI thread: an account connection, a
 * readable log, then the user's consent; the first to fail ends the attempt. The upload itself
 * runs on a detached thread that knows the pressed button only by a ticket number. The result
 * returns to the UI thread, where the ticket finds the button again if it still exists.
 */
#include "vpn/client/cmd/tessaline/dialogs/diagnostic_upload_windows.h"

#include <cstdint>
#include <map>
#include <thread>
#include <utility>

#include <QComboBox>
#include <QPointer>
#include <QPushButton>

#include "base/format.h"
#include "vpn/client/cmd/tessaline/account/account_api.h"
#include "vpn/client/cmd/tessaline/common/server_config.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/diag/dns_routing_log_windows.h"
#include "vpn/client/cmd/tessaline/routing/traffic_policy.h"
#include "vpn/client/cmd/tessaline/ui/desktop_dialogs_windows.h"
#include "vpn/client/cmd/tessaline/ui/signin_windows.h"
#include "vpn/client/cmd/tessaline/ui/ui_sync_windows.h"

namespace tessaline {
namespace {

const std::string kTitle = "Диагностика";

// Entry 0 of the combo box is the automatic choice, so server entries are shifted by one: index 3
// names servers[2]. No selection (-1) and an index beyond the server list also count as automatic.
std::string selectedServerName(const clientUI& ui) {
  if (!ui.serverCombo) return "automatic";
  int i = ui.serverCombo->currentIndex();
  if (i <= 0 || static_cast<size_t>(i - 1) >= ui.servers.size()) return "automatic";
  return ui.servers[static_cast<size_t>(i - 1)].ServerName;
}

std::string activeConnectionText(clientUI& ui) {
  if (!ui.active) return "none";
  auto [server, transport] = ui.active->ActiveConnection();
  return server.ServerName + " / " + protocolDisplayName(normalizeProtocolMode(transport));
}

// The buttons of running uploads, by ticket, touched on the UI thread only:
// the background half carries the ticket and never a widget.
std::map<uint64_t, QPointer<QPushButton>>& pendingButtons() {
  static std::map<uint64_t, QPointer<QPushButton>> buttons;
  return buttons;
}

void showUploadResult(clientUI& ui, uint64_t ticket, const base::Result<std::string>& id) {
  auto& buttons = pendingButtons();
  if (auto it = buttons.find(ticket); it != buttons.end()) {
    // The pointer is null if the button was destroyed with its dialog during the upload; the entry
    // is erased either way, so the map doesn't grow.
    if (QPushButton* button = it->second) button->setEnabled(true);
    buttons.erase(it);
  }
  if (!id.ok()) {
    diagnosticLogf("diagnostic upload failed: %v", id.error());
    showMessageBox(ui.mw, kTitle, "Не удалось отправить журнал: " + id.error().message(), boxError);
    return;
  }
  diagnosticLogf("diagnostic upload succeeded; id=%s", *id);
  showMessageBox(ui.mw, kTitle, "Журнал отправлен. Номер: " + *id, boxInformation);
}

}  // namespace

std::string diagnosticSnapshotLine(clientUI& ui) {
  return base::sprintf(
      "diagnostic snapshot; selected=%s active=%s provider_ip=%s servers=%d reachable=%d "
      "protocol_mode=%s traffic_mode=%s",
      selectedServerName(ui), activeConnectionText(ui), ui.providerIP, ui.servers.size(),
      ui.reachable, protocolDisplayName(normalizeProtocolMode(ui.settings.effectiveProtocolMode())),
      effectiveTrafficMode(ui.settings));
}

std::string diagnosticUploadQuestion(bool withDNSJournal) {
  std::string text =
      "В службу поддержки будет отправлен диагностический журнал клиента: события работы "
      "приложения и подключений, версия приложения и текущее состояние VPN.";
  if (withDNSJournal) {
    text +=
        "\n\nВместе с ним будет отправлен подробный журнал маршрутизации DNS: имена сайтов, "
        "которые запрашивались на этом компьютере.";
  }
  return text + "\n\nОтправить журнал?";
}

void beginSendDiagnosticLog(clientUI& ui, QPushButton* pressed) {
  auto connection = clientAccountConnection(ui);
  if (!connection.ok()) {
    showMessageBox(ui.mw, kTitle, "Сначала войдите в аккаунт: " + connection.error().message(),
               boxWarning);
    return;
  }
  // Written before the log is read, so that the export can include the state at the time of the
  // request.
  diagnosticLogf("%s", diagnosticSnapshotLine(ui));
  diagnosticLogf("diagnostic upload requested");
  auto exported = readDiagnosticLog();
  if (!exported.ok()) {
    showMessageBox(ui.mw, kTitle, "Не удалось прочитать журнал: " + exported.error().message(),
               boxError);
    return;
  }
  // Nothing leaves the machine unasked; the question names the journal of
  // looked-up names exactly when this export carries it.
  bool withJournal = exportHoldsDNSRoutingLog(*exported);
  if (!showMessageBox(ui.mw, kTitle, diagnosticUploadQuestion(withJournal), boxQuestion)) {
    diagnosticLogf("diagnostic upload cancelled by user; dns_journal=%t", withJournal);
    return;
  }
  static uint64_t lastTicket = 0;
  // Tickets start at 1 and are not reused during a run, so uploads started from different buttons
  // can't release each other's.
  uint64_t ticket = ++lastTicket;
  // Without a button no entry is stored, and showUploadResult finds nothing to enable for that
  // ticket.
  if (pressed) {
    pressed->setEnabled(false);
    pendingButtons()[ticket] = pressed;
  }
  base::ContextPtr loop = uiLoopContext();
  // The thread owns the connection values and the log text through moves, since this function
  // returns long before the upload ends. It is detached, so nothing waits for it, and the result
  // is posted against the loop context taken on the UI thread.
  std::thread([&ui, loop, ticket, conn = std::move(*connection), text = std::move(*exported)] {
    base::Result<std::string> id =
        sendClientDiagnostics(conn.gateway, conn.fingerprint, conn.token, text);
    uiSynchronizeWithin(loop,
                        [&ui, ticket, id = std::move(id)] { showUploadResult(ui, ticket, id); });
  }).detach();
}

}  // namespace tessaline
