/*
 * Fetches the account overview in the background, shows it in a modal dialog and then runs the
 * action the user picked. Control passes from beginOpenAccount through finishOpenAccount and
 * showAccountDialog to runAccountChoice. The buttons do no account work themselves: they record an
 * accountChoice shared with the dialog's runner and close the dialog. Since the account can change
 * during the fetch and while the dialog is open, a guard is checked after each of these waits,
 * before the result is used.
 */
#include "vpn/client/cmd/tessaline/dialogs/account_ui_windows.h"

#include <chrono>
#include <memory>
#include <utility>

#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/account_device_row_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/account_device_text.h"
#include "vpn/client/cmd/tessaline/dialogs/account_operation_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/account_traffic_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/device_removal_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/dialog_entries_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/dialog_style_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/password_change_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/promo_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/service_text.h"
#include "vpn/client/cmd/tessaline/ui/account_reset_windows.h"
#include "vpn/client/cmd/tessaline/ui/background_windows.h"
#include "vpn/client/cmd/tessaline/ui/desktop_dialogs_windows.h"
#include "vpn/client/cmd/tessaline/ui/signin_windows.h"
#include "vpn/client/cmd/tessaline/ui/status_windows.h"
#include "vpn/client/cmd/tessaline/ui/theme_windows.h"
#include "vpn/client/cmd/tessaline/ui/ui_sync_windows.h"
#include "vpn/client/cmd/tessaline/ui/widget_style_windows.h"

namespace tessaline {
namespace {

QWidget* trafficPanel(const accountOverview& overview) {
  auto* panel = new QWidget();
  paintBackground(panel, surfaceColor);
  auto* box = new QHBoxLayout(panel);
  box->setContentsMargins(16, 12, 16, 12);
  box->setSpacing(18);
  // Stays at zero both ways when the overview marks no device as the current one.
  trafficTotals mine = thisDeviceTraffic(overview);
  box->addWidget(accountTrafficGroup("ЭТО УСТРОЙСТВО", mine.download, mine.upload), 1);
  box->addWidget(accountTrafficGroup("ВЕСЬ АККАУНТ", overview.DownloadBytes, overview.UploadBytes),
                 1);
  return panel;
}

// The rows scroll only when more devices are bound than the tallest dialog
// shows; otherwise the area is as plain as the dialog around it.
QScrollArea* deviceList(clientUI& ui, QDialog* dialog, const accountOverview& overview,
                        const std::shared_ptr<accountChoice>& choice) {
  auto* rows = new QWidget();
  paintBackground(rows, windowColor);
  auto* box = new QVBoxLayout(rows);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(10);
  if (overview.Devices.empty()) {
    box->addWidget(plainLabel("Привязанных устройств нет.", mutedTextColor, 9));
  }
  for (const accountDevice& device : overview.Devices) {
    // The device is captured by value, so the click does not depend on the overview's lifetime.
    // The choice must be written before accept ends the modal loop, because the runner reads it
    // afterwards.
    box->addWidget(accountDeviceRow(ui, device, [dialog, choice, device] {
      *choice = {accountAction::removeDevice, device};
      dialog->accept();
    }));
  }
  // Takes up the spare height, so a few rows stay at the top instead of spreading over the area.
  box->addStretch(1);
  auto* area = new QScrollArea();
  area->setFrameShape(QFrame::NoFrame);
  // Lets the rows follow the width of the area, which matters because horizontal scrolling is
  // switched off.
  area->setWidgetResizable(true);
  area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  area->setWidget(rows);
  paintBackground(area->viewport(), windowColor);
  return area;
}

QWidget* accountButtonRow(clientUI& ui, QDialog* dialog,
                          const std::shared_ptr<accountChoice>& choice) {
  QHBoxLayout* box = nullptr;
  // windowRow sets box through its reference parameter, so it must run before the first addWidget.
  QWidget* row = windowRow(box);
  // Returns a click handler for one action. Both lambdas capture by value because they run after
  // this function has returned.
  auto choose = [dialog, choice](accountAction action) {
    return [dialog, choice, action] {
      choice->action = action;
      dialog->accept();
    };
  };
  QPushButton* password = plainButton("Сменить пароль", 125);
  QObject::connect(password, &QPushButton::clicked, dialog, choose(accountAction::changePassword));
  QPushButton* promo = plainButton("Промокод", 100);
  promo->setToolTip(qtText("Проверить скидку или применить бонус"));
  QObject::connect(promo, &QPushButton::clicked, dialog, choose(accountAction::promo));
  QPushButton* switchBtn = plainButton("Сменить аккаунт", 135);
  switchBtn->setToolTip(qtText("Для смены аккаунта сначала отключите VPN"));
  // Reflects the tunnel's state when the dialog is built and is not updated later, so
  // runAccountChoice tests it again.
  switchBtn->setEnabled(!ui.active);
  QObject::connect(switchBtn, &QPushButton::clicked, dialog, choose(accountAction::switchAccount));
  QPushButton* close = plainButton("Закрыть", 90);
  // Reject leaves the choice untouched, so closing starts no action.
  QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::reject);
  box->addWidget(password);
  box->addWidget(promo);
  box->addStretch(1);
  box->addWidget(switchBtn);
  box->addWidget(close);
  return row;
}

accountChoice runAccountDialog(clientUI& ui, const accountOverview& overview) {
  auto choice = std::make_shared<accountChoice>();
  // QPointer turns null when the dialog is destroyed elsewhere, which is what makes the test after
  // exec possible.
  QPointer<QDialog> dialog = newAccountDialog(ui, overview, choice);
  dialog->exec();
  // The window may have gone with the main window during the modal loop.
  if (!dialog) return {};
  // The choice lives in its own shared object, so it can still be read once the dialog and its
  // button handlers are gone.
  delete dialog;
  return *choice;
}

void runAccountChoice(clientUI& ui, const accountConnection& connection,
                      const accountChoice& choice) {
  switch (choice.action) {
    case accountAction::none:
      return;
    case accountAction::removeDevice:
      return confirmDetachAccountDevice(ui, connection, choice.device);
    case accountAction::changePassword:
      return openChangePasswordDialog(ui, connection);
    case accountAction::promo:
      return openPromoDialog(ui, connection);
    case accountAction::switchAccount:
      // A tunnel may have come up while the dialog was open.
      if (!ui.active) switchAccount(ui);
      return;
  }
}

void finishOpenAccount(clientUI& ui, const accountOperationGuard& guard,
                       const accountConnection& connection,
                       const base::Result<accountOverview>& overview) {
  // Must come before the plain setBusy below: a stale answer may clear the busy state only under
  // the conditions releaseBusyOfStaleOperation tests.
  if (!accountOperationIsCurrent(ui, guard)) {
    diagnosticLogf("discarded stale account overview; generation=%d current=%d", guard.generation,
                   ui.accountGeneration);
    releaseBusyOfStaleOperation(ui, guard);
    return;
  }
  // Cleared before the dialog opens, since showAccountDialog does not return until the modal loop
  // and the chosen action are done.
  setBusy(ui, false);
  if (overview.ok()) return showAccountDialog(ui, connection, *overview);
  // An error that ends the session is dealt with there, and a true result skips the ordinary error
  // box.
  if (handleAccountSessionTermination(ui, overview.error())) return;
  showMessageBox(ui.mw, "Аккаунт", serviceTextLine(overview.error().message()), boxError);
}

}  // namespace

// The shared choice is captured by the button handlers, so it lives at least as long as they do.
// The caller runs the dialog and deletes it, unless the main window has done so first.
QDialog* newAccountDialog(clientUI& ui, const accountOverview& overview,
                          std::shared_ptr<accountChoice> choice) {
  auto* dialog = new themedDialog(ui.mw, "Аккаунт Korvestane");
  dialog->setObjectName("accountDialog");
  dialog->setMinimumSize(620, accountDialogMinimumHeight(overview.Devices.size()));
  auto* box = new QVBoxLayout(dialog);
  box->setContentsMargins(24, 22, 24, 20);
  box->setSpacing(10);
  box->addWidget(wrappingLabel(accountHeading(overview), textColor, 16, true));
  QLabel* subscription = wrappingLabel(
      accountSubscriptionLine(overview, std::chrono::system_clock::now()), mutedTextColor, 9);
  subscription->setMinimumWidth(540);
  box->addWidget(subscription);
  box->addWidget(trafficPanel(overview));
  box->addWidget(plainLabel("УСТРОЙСТВА", mutedTextColor, 8, true));
  // The device list alone gets a stretch factor, so extra dialog height goes to the rows.
  box->addWidget(deviceList(ui, dialog, overview, choice), 1);
  box->addWidget(accountButtonRow(ui, dialog, choice));
  return dialog;
}

void beginOpenAccount(clientUI& ui) {
  auto connection = clientAccountConnection(ui);
  if (!connection.ok()) {
    showMessageBox(ui.mw, "Аккаунт", serviceTextLine(connection.error().message()), boxWarning);
    return;
  }
  // The guard is taken before the fetch starts; taken later, it could match an account that had
  // changed in the meantime.
  accountOperationGuard guard = captureAccountOperation(ui, connection->token);
  setBusy(ui, true);
  base::ContextPtr loop = uiLoopContext();
  // The connection and guard are copied into the task, as this function returns before the fetch
  // ends. The result is handed back through uiSynchronizeWithin, so the widgets are not touched
  // from the background task.
  runInBackground([&ui, loop, guard, c = *connection] {
    auto overview = fetchAccountOverview(c.gateway, c.fingerprint, c.token);
    uiSynchronizeWithin(loop, [&ui, guard, c, overview = std::move(overview)] {
      finishOpenAccount(ui, guard, c, overview);
    });
  });
}

void showAccountDialog(clientUI& ui, const accountConnection& connection,
                       const accountOverview& overview) {
  // A fresh guard for the second wait: the modal loop still handles events, so a sign-out can
  // happen behind the open dialog.
  accountOperationGuard guard = captureAccountOperation(ui, connection.token);
  accountChoice choice = runAccountDialog(ui, overview);
  // The main window is tested first, as the follow-up actions need it. A stale choice below is
  // just dropped, with no busy state to release because it was cleared before the dialog opened.
  if (choice.action == accountAction::none || !ui.mw) return;
  if (!accountOperationIsCurrent(ui, guard)) {
    diagnosticLogf("discarded stale account dialog choice; generation=%d current=%d",
                   guard.generation, ui.accountGeneration);
    return;
  }
  runAccountChoice(ui, connection, choice);
}

}  // namespace tessaline
