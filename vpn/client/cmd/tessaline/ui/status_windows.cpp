/*
 * Keeps the main window in step with the client's state: status text and colour, power button,
 * server hint, information cells and which controls accept input. The functions hold no state of
 * their own; they read the fields of clientUI and write to its widgets. setBusy and
 * onSelectionChanged both end in updateControls, which asks selectionReady whether the chosen
 * server and protocol go together. The provider address is looked up on a background task, and its
 * result returns to the window's loop before any widget is touched.
 */
#include "vpn/client/cmd/tessaline/ui/status_windows.h"

#include <thread>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include "base/format.h"
#include "base/strings.h"
#include "vpn/client/cmd/tessaline/account/api_http.h"
#include "vpn/client/cmd/tessaline/account/external_ip.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/ui/beta_nav_windows.h"
#include "vpn/client/cmd/tessaline/ui/controller_windows.h"
#include "vpn/client/cmd/tessaline/ui/headercontrols_windows.h"
#include "vpn/client/cmd/tessaline/ui/powerbutton_windows.h"
#include "vpn/client/cmd/tessaline/ui/ui_sync_windows.h"
#include "vpn/client/cmd/tessaline/ui/widget_style_windows.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;

constexpr auto kProviderLookupLimit = 5s;

void enable(QWidget* w, bool on) {
  if (w) w->setEnabled(on);
}

void showCell(QWidget* cell, bool row, bool own) {
  if (cell) cell->setVisible(row && own);
}

}  // namespace

bool signedIn(const clientUI& ui) {
  // A name made of spaces alone counts as signed out.
  return !base::trimSpace(ui.accountResponse.Name).empty();
}

powerVisualState powerStateForStatus(const clientUI& ui, bool failed) {
  // The order is a priority: a failure shows even while a connect is pending or a tunnel is
  // active.
  if (failed) return powerVisualState::failed;
  if (ui.connectionCancel) return powerVisualState::waiting;
  if (ui.active) return powerVisualState::on;
  return powerVisualState::off;
}

void setStatusWithPowerFailure(clientUI& ui, const std::string& title, const std::string& detail,
                               colorRef color, bool failed) {
  if (ui.statusTitle) {
    ui.statusTitle->setText(qtText(title));
    paintText(ui.statusTitle, color);
  }
  if (ui.statusIndicator) paintText(ui.statusIndicator, color);
  if (ui.statusDetail) ui.statusDetail->setText(qtText(detail));
  // The button state is derived from ui.connectionCancel and ui.active, so a caller has to update
  // those fields before it sets the status.
  setPowerState(ui, powerStateForStatus(ui, failed));
  // Both labels show the new state before anything else is painted.
  if (ui.statusTitle) ui.statusTitle->repaint();
  if (ui.statusDetail) ui.statusDetail->repaint();
}

void setStatus(clientUI& ui, const std::string& title, const std::string& detail, colorRef color) {
  setStatusWithPowerFailure(ui, title, detail, color, false);
}

void setVPNError(clientUI& ui, const std::string& title, const std::string& detail) {
  setStatusWithPowerFailure(ui, title, detail, errorColor, true);
}

void setBusy(clientUI& ui, bool busy) {
  // A flag, not a counter: when two operations overlap, the first setBusy(false) already releases
  // the controls.
  ui.busy = busy;
  updateControls(ui);
}

// Works out each state afresh from the current fields instead of toggling it, so it can be called
// after any change and as often as needed.
void updateControls(clientUI& ui) {
  const bool in = signedIn(ui);
  const bool idle = !ui.busy;
  enable(ui.nameEdit, idle && !in);
  enable(ui.passEdit, idle && !in);
  enable(ui.loginBtn, idle && !in);
  for (QWidget* w : {static_cast<QWidget*>(ui.settingsBtn), static_cast<QWidget*>(ui.accountBtn),
                     static_cast<QWidget*>(ui.supportBtn)}) {
    enable(w, idle);
  }
  enable(ui.speedTestBtn, idle && !ui.speedTestRunning);
  enable(ui.serverCombo, idle && in && !ui.active);
  enable(ui.protocolCombo, idle && in && !ui.active);
  enable(ui.betaAccountNav, idle);
  enable(ui.betaSupportNav, idle);
  enable(ui.betaSettingsNav, idle);
  enable(ui.betaSpeedTestNav, idle && !ui.speedTestRunning);
  enable(ui.betaTicketList, idle && in && !ui.betaTicketItems.empty());
  enable(ui.betaNewTicketBtn, idle && in);
  if (ui.powerWidget) {
    // A pending connect keeps the button live even while the window is busy. When idle, an active
    // tunnel is enough by itself, so a selection that has become invalid does not block the
    // button; otherwise an account and a ready selection are both needed.
    const bool power =
        ui.connectionCancel || (idle && (ui.active || (in && selectionReady(ui).first)));
    ui.powerWidget->setEnabled(power);
  }
  refreshPowerPresentation(ui);
}

std::pair<bool, std::string> selectionReady(const clientUI& ui) {
  // Nothing can be chosen yet, so the reason stays empty and no warning is shown.
  if (ui.servers.empty() || !ui.serverCombo || !ui.protocolCombo) return {false, ""};
  const std::string mode = protocolModeFromIndex(ui.protocolCombo->currentIndex());
  const int i = ui.serverCombo->currentIndex();
  // Entry 0 is the automatic choice and entry i stands for servers[i - 1], which is why i may
  // equal the size: with 3 servers the valid indexes are 0 to 3.
  if (i < 0 || i > static_cast<int>(ui.servers.size())) return {false, "Выберите сервер."};
  // With the automatic protocol no transport has to match, so any valid entry will do.
  if (mode == protocolAuto) return {true, ""};
  const std::string name = protocolDisplayName(mode);
  if (i > 0 && !ui.servers[static_cast<size_t>(i - 1)].supportsTransport(mode)) {
    return {false, "Выбранный сервер не поддерживает " + name + "."};
  }
  if (i == 0) {
    bool any = false;
    // For the automatic server choice a single server with the chosen transport is enough.
    for (const serverConfig& s : ui.servers) any = any || s.supportsTransport(mode);
    if (!any) return {false, "Ни один доступный сервер не поддерживает " + name + "."};
  }
  return {true, ""};
}

void applyAdditionalInfoVisibility(clientUI& ui) {
  if (!ui.additionalInfoRow) return;
  const clientSettings& s = ui.settings;
  const bool row = s.additionalInfoEnabled();
  ui.additionalInfoRow->setVisible(row);
  showCell(ui.externalIPCell, row, s.externalIPVisible());
  showCell(ui.providerIPCell, row, s.providerIPVisible());
  showCell(ui.sessionTimeCell, row, s.sessionTimeVisible());
  showCell(ui.serverInfoCell, row, s.serverVisible());
  showCell(ui.locationInfoCell, row, s.locationVisible());
}

void onSelectionChanged(clientUI& ui) {
  if (ui.servers.empty()) return;
  auto [ready, reason] = selectionReady(ui);
  const int i = ui.serverCombo ? ui.serverCombo->currentIndex() : -1;
  std::string hint;
  if (i == 0) {
    hint = base::sprintf("Доступно: %d из %d · автовыбор и переключение при сбое", ui.reachable,
                         ui.servers.size());
  } else if (i >= 1 && i <= static_cast<int>(ui.serverLabels.size())) {
    // Labels are shifted by one like the servers; the bound is taken from the labels themselves,
    // so a shorter list leaves the hint empty.
    hint = ui.serverLabels[static_cast<size_t>(i - 1)];
  }
  if (ui.serverHint) {
    // A selection that is not ready but gives no reason shows the ordinary hint in the muted
    // colour.
    const bool plain = ready || reason.empty();
    paintText(ui.serverHint, plain ? mutedTextColor : warningColor);
    ui.serverHint->setText(qtText(plain ? hint : reason));
  }
  updateControls(ui);
}

void applyProviderIP(clientUI& ui, const std::string& address) {
  // Tested when the answer arrives, not when the lookup starts, so a tunnel that came up in
  // between leaves the earlier address in place.
  if (ui.active || !ui.providerIPValue) return;
  const std::string previous = ui.providerIP;
  ui.providerIP = address;
  ui.settings.ProviderNetworkID = address;
  ui.providerIPValue->setText(qtText(address));
  // The first address found is logged as unchanged, because there is no previous one to compare
  // with.
  diagnosticLogf("provider IP refreshed; previous=%s current=%s changed=%t", previous, address,
                 !previous.empty() && previous != address);
}

void refreshProviderIP(clientUI& ui) {
  // Taken here, before the task starts, so the answer goes to the loop of the window that asked.
  // The task holds ui by reference, so ui has to outlive it.
  base::ContextPtr loop = uiLoopContext();
  ui.work.start([&ui, loop] {
    auto address = fetchExternalIPWithClient(directHTTPClient(kProviderLookupLimit));
    if (!address.ok()) {
      // A failed lookup is only logged; the address shown so far stays.
      diagnosticLogf("provider IP refresh failed: %v", address.error());
      return;
    }
    uiSynchronizeWithin(loop, [&ui, found = *address] { applyProviderIP(ui, found); });
  });
}

void setAccountName(clientUI& ui, const std::string& name) {
  ui.accountName = name;
  if (ui.accountBtn) ui.accountBtn->update();
}

// The returned widget has no parent, so the caller has to put it into a layout or otherwise own
// it. When both label pointers are given, valueLabel wins and valueTextLabel is not written.
QWidget* infoCell(QWidget** cell, int width, const std::string& caption, QLabel** valueLabel,
                  QLabel** valueTextLabel, const std::string& initial) {
  auto* box = new QWidget();
  paintBackground(box, surfaceColor);
  // Equal limits fix the width, so a longer value does not push the neighbouring cells aside.
  box->setMinimumWidth(width);
  box->setMaximumWidth(width);
  auto* column = new QVBoxLayout(box);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(2);
  column->addWidget(plainLabel(caption, mutedTextColor, 8));
  if (valueLabel) {
    *valueLabel = plainLabel(initial, textColor, 10, true);
    column->addWidget(*valueLabel);
  } else if (valueTextLabel) {
    *valueTextLabel = wrappingLabel(initial, textColor, 10, true);
    (*valueTextLabel)->setMinimumWidth(width);
    column->addWidget(*valueTextLabel);
  }
  if (cell) *cell = box;
  return box;
}

std::string formatBytes(int64_t n) {
  if (n < 1024) return base::sprintf("%d Б", n);
  static const char* const units[] = {"КБ", "МБ", "ГБ", "ТБ"};
  int unit = 0;
  double divisor = 1024;
  // Each round moves up one unit: 1048576 gives q = 1024, one round, and "1.0 МБ". The unit is
  // chosen before rounding, so 1048575 prints as "1024.0 КБ".
  for (int64_t q = n / 1024; q >= 1024; q /= 1024) {
    ++unit;
    divisor *= 1024;
  }
  // Beyond the largest unit the number grows instead.
  if (unit > 3) {
    unit = 3;
    divisor = 1024.0 * 1024 * 1024 * 1024;
  }
  return base::sprintf("%.1f %s", static_cast<double>(n) / divisor, units[unit]);
}

std::string formatConnectionDuration(std::chrono::nanoseconds d) {
  int64_t total = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  // A negative duration shows as 00:00:00. Hours are not wrapped into days: 90061 seconds print as
  // 25:01:01.
  if (total < 0) total = 0;
  return base::sprintf("%02d:%02d:%02d", total / 3600, (total / 60) % 60, total % 60);
}

}  // namespace tessaline
