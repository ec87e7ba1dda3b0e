/*
 * Runs a password change from the input dialog to the updated client state. The dialog checks the
 * input and hands it over through a shared passwordChangeInput; the service call then runs in the
 * background, and its result returns to the UI thread in finishChange. A guard captured before the
 * call tells whether the answer still belongs to the current account; only then are the token and
 * password replaced. beginAccountTokenReplacement and endAccountTokenReplacement must stay paired
 * around the call.
 */
#include "vpn/client/cmd/tessaline/dialogs/password_change_windows.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "base/strings.h"
#include "vpn/client/cmd/tessaline/account/protected_files.h"
#include "vpn/client/cmd/tessaline/common/unicode_lower.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/account_operation_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/dialog_style_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/registration_form.h"
#include "vpn/client/cmd/tessaline/dialogs/service_text.h"
#include "vpn/client/cmd/tessaline/ui/account_reset_windows.h"
#include "vpn/client/cmd/tessaline/ui/background_windows.h"
#include "vpn/client/cmd/tessaline/ui/desktop_dialogs_windows.h"
#include "vpn/client/cmd/tessaline/ui/session_windows.h"
#include "vpn/client/cmd/tessaline/ui/status_windows.h"
#include "vpn/client/cmd/tessaline/ui/ui_sync_windows.h"
#include "vpn/client/cmd/tessaline/ui/upkeep_windows.h"
#include "vpn/client/cmd/tessaline/ui/widget_style_windows.h"

namespace tessaline {
namespace {

const char* const kTitle = "Сменить пароль";

// The server the window shows: the last one whose name matches the server
// label, or the first.
const serverConfig* shownServer(const clientUI& ui) {
  // The result points into ui.servers, so it must not be kept across a change of that vector.
  if (ui.servers.empty()) return nullptr;
  const serverConfig* found = &ui.servers.front();
  if (!ui.serverValue) return found;
  std::string shown = lowerUnicode(fromQtText(ui.serverValue->text()));
  for (const serverConfig& s : ui.servers) {
    // There is no break on a match, which is why the last of several servers with the same name
    // wins.
    if (lowerUnicode(s.ServerName) == shown) found = &s;
  }
  return found;
}

// Refuses on the dialog itself, which stays open with its input.
bool acceptable(QWidget* dialog, const passwordChangeInput& in) {
  // Length is counted in code points rather than bytes, so a Cyrillic letter counts once although
  // it takes two bytes in UTF-8.
  if (codePointCount(in.next) < kMinimumPassword) {
    showMessageBox(dialog, kTitle, "Новый пароль должен содержать минимум 8 символов.", boxWarning);
    return false;
  }
  if (in.next != in.repeated) {
    showMessageBox(dialog, kTitle, "Новые пароли не совпадают.", boxWarning);
    return false;
  }
  return true;
}

void finishChange(clientUI& ui, const accountOperationGuard& guard, const std::string& password,
                  const base::Result<std::string>& token) {
  // Comes before every return below, so that the mark set by beginChangeAccountPassword is lifted
  // for stale and failed answers too.
  endAccountTokenReplacement(ui, guard.token);
  // The account may have changed while the call ran. A stale answer must touch neither the new
  // account's data nor show a message; only the busy state is left to releaseBusyOfStaleOperation.
  if (!accountOperationIsCurrent(ui, guard)) {
    diagnosticLogf("discarded stale password-change response; generation=%d current=%d",
                   guard.generation, ui.accountGeneration);
    releaseBusyOfStaleOperation(ui, guard);
    return;
  }
  setBusy(ui, false);
  if (!token.ok()) {
    // When the error ended the session, that handler has taken over and no second message follows.
    if (handleAccountSessionTermination(ui, token.error())) return;
    showMessageBox(ui.mw, kTitle, serviceTextLine(token.error().message()), boxError);
    return;
  }
  // Without a new token the client would sign every later call with nothing.
  if (base::trimSpace(*token).empty()) {
    diagnosticLogf("password change answer carried no account token");
    showMessageBox(
        ui.mw, kTitle,
        "Сервер ответил без нового токена аккаунта. Данные входа на этом компьютере не "
        "изменены. Если пароль всё же сменился, войдите в аккаунт заново с новым паролем.",
        boxError);
    return;
  }
  if (applyChangedAccountPassword(ui, guard.generation, guard.token, *token, password)) {
    showMessageBox(ui.mw, "Пароль изменён", "Новый пароль сохранён.", boxInformation);
  }
}

}  // namespace

// The fields array is in the order current, new, repeated, which matches the members of
// passwordChangeInput; the save handler relies on it.
QDialog* newPasswordDialog(clientUI& ui, std::shared_ptr<passwordChangeInput> input) {
  auto* dialog = new themedDialog(ui.mw, kTitle);
  dialog->setObjectName("passwordDialog");
  dialog->setMinimumSize(500, 315);
  auto* box = new QVBoxLayout(dialog);
  box->setContentsMargins(24, 22, 24, 20);
  box->setSpacing(8);
  std::array<QLineEdit*, 3> fields{};
  const char* captions[3] = {"Текущий пароль", "Новый пароль", "Повторите новый пароль"};
  for (int i = 0; i < 3; ++i) {
    box->addWidget(plainLabel(captions[i], mutedTextColor, 9));
    fields[i] = dialogLineEdit(true);
    box->addWidget(fields[i]);
  }
  box->addWidget(plainLabel("Минимум 8 символов.", mutedTextColor, 9));
  box->addStretch(1);

  QHBoxLayout* buttons = nullptr;
  QWidget* row = windowRow(buttons);
  buttons->addStretch(1);
  QPushButton* cancel = plainButton("Отмена", 0);
  QPushButton* save = plainButton("Сохранить", 110);
  buttons->addWidget(cancel);
  buttons->addWidget(save);
  box->addWidget(row);

  QObject::connect(cancel, &QPushButton::clicked, dialog, &QDialog::reject);
  // The handler shares ownership of input, and writes to it only after the check has passed, so a
  // refused attempt leaves it as it was.
  QObject::connect(save, &QPushButton::clicked, dialog, [input, fields, dialog] {
    passwordChangeInput typed{fromQtText(fields[0]->text()), fromQtText(fields[1]->text()),
                              fromQtText(fields[2]->text())};
    if (!acceptable(dialog, typed)) return;
    *input = std::move(typed);
    dialog->accept();
  });
  return dialog;
}

void openChangePasswordDialog(clientUI& ui, const accountConnection& connection) {
  auto input = std::make_shared<passwordChangeInput>();
  // exec runs a nested event loop, in which the main window can be destroyed and take its child
  // dialog along. The QPointer then turns null and the delete below is skipped.
  QPointer<QDialog> dialog = newPasswordDialog(ui, input);
  int result = dialog->exec();
  if (!dialog) return;
  delete dialog;
  // Cancelling ends here, and so does an accepted dialog whose main window has gone in the
  // meantime.
  if (result != QDialog::Accepted || !ui.mw) return;
  beginChangeAccountPassword(ui, connection, input->current, input->next, input->repeated);
}

void beginChangeAccountPassword(clientUI& ui, const accountConnection& connection,
                                const std::string& currentPassword, const std::string& newPassword,
                                const std::string& repeatedPassword) {
  // The guard is taken from the old token before the call starts, since finishChange compares the
  // later state with it.
  accountOperationGuard guard = captureAccountOperation(ui, connection.token);
  setBusy(ui, true);
  // The service ends the old token's session as it answers; that end is
  // this change, not the account's.
  beginAccountTokenReplacement(ui, guard.token);
  base::ContextPtr loop = uiLoopContext();
  // Connection and passwords are copied into the task because the caller's references may end
  // before it runs. ui is held by reference and must outlive the task.
  runInBackground([&ui, loop, guard, c = connection,
                   in = passwordChangeInput{currentPassword, newPassword, repeatedPassword}] {
    auto token =
        changeAccountPassword(c.gateway, c.fingerprint, c.token, in.current, in.next, in.repeated);
    // The worker only makes the service call; client state is changed in finishChange, on the UI
    // thread.
    uiSynchronizeWithin(loop, [&ui, guard, password = in.next, token = std::move(token)] {
      finishChange(ui, guard, password, token);
    });
  });
}

bool applyChangedAccountPassword(clientUI& ui, uint64_t generation, const std::string& guardToken,
                                 const std::string& newToken, const std::string& newPassword) {
  // Both checks come before the first assignment, so a refused change leaves the client state
  // entirely untouched.
  if (!accountOperationIsCurrent(ui, generation, guardToken)) return false;
  if (base::trimSpace(newToken).empty()) return false;
  ui.accountResponse.AccountToken = newToken;
  ui.credentials.password = newPassword;
  // Each server entry carries its own copy of the token, and one left out would go on using the
  // old token.
  for (serverConfig& s : ui.servers) s.AccountManagementToken = newToken;
  // The stored session is kept current, never made: one that was not there
  // would have the next start connect on its own.
  if (const serverConfig* shown = shownServer(ui); shown && loadLastSession()) {
    saveLastSession(*shown);
  }
  if (ui.rememberCheck && ui.rememberCheck->isChecked()) {
    // A failed save is only logged and the result stays true: the service has already changed the
    // password, and the running client holds the new one.
    if (base::Error err =
            saveRememberedLogin(ui.credentials.gateway, ui.credentials.name, newPassword)) {
      diagnosticLogf("remembered login not updated after password change: %v", err);
    }
  }
  return true;
}

}  // namespace tessaline
