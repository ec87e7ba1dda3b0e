/*
 * Drives the promo dialog from input to outcome. The apply button starts startRedeem, which
 * obtains a request id, locks the input and redeems the code in the background; the answer returns
 * to the UI thread, settles the id and, if the dialog is still there, goes to finishRedeem. How it
 * ended is left in a shared promoOutcome, which openPromoDialog reads after the modal loop to end
 * the session or reopen the account.
 */
#include "vpn/client/cmd/tessaline/dialogs/promo_windows.h"

#include <memory>
#include <utility>

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "base/strings.h"
#include "vpn/client/cmd/tessaline/account/account_errors.h"
#include "vpn/client/cmd/tessaline/dialogs/dialog_entries_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/dialog_style_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/promo_request.h"
#include "vpn/client/cmd/tessaline/dialogs/promo_text.h"
#include "vpn/client/cmd/tessaline/ui/account_reset_windows.h"
#include "vpn/client/cmd/tessaline/ui/background_windows.h"
#include "vpn/client/cmd/tessaline/ui/desktop_dialogs_windows.h"
#include "vpn/client/cmd/tessaline/ui/ui_sync_windows.h"
#include "vpn/client/cmd/tessaline/ui/widget_style_windows.h"

namespace tessaline {
namespace {

// Copied by value into the handlers and the background task. Only dialog is a guarded pointer; the
// raw ones are its children, so they may be used only after dialog was found to be non-null.
struct promoWidgets {
  QPointer<themedDialog> dialog;
  QLineEdit* code = nullptr;
  QPushButton* apply = nullptr;
  QLabel* status = nullptr;
};

bool endsSession(const base::Error& err) {
  return base::is(err, errAccountSessionRevoked()) || base::is(err, errAccountSessionExpired());
}

void setInputEnabled(const promoWidgets& w, bool enabled) {
  w.code->setEnabled(enabled);
  w.apply->setEnabled(enabled);
}

void showFailure(const promoWidgets& w, const std::string& text) {
  setInputEnabled(w, true);
  setStatusLine(w.status, text, errorColor);
  w.code->setFocus();
}

void finishRedeem(const promoWidgets& w, const std::shared_ptr<promoOutcome>& outcome,
                  const base::Result<clientPromoQuote>& quote) {
  if (!quote.ok()) {
    if (endsSession(quote.error())) {
      // The session is not ended from inside the modal loop: the error is stored, the dialog
      // closes, and openPromoDialog acts on it afterwards.
      outcome->sessionEnded = quote.error();
      w.dialog->reject();
      return;
    }
    return showFailure(w, promoInlineError(quote.error()));
  }
  std::string text = promoQuoteText(*quote);
  setStatusLine(w.status, text, successColor);
  showMessageBox(w.dialog, "Промокод применён", "Промокод успешно применён.\r\n\r\n" + text,
             boxInformation);
  // The message box ran its own event loop, during which the dialog may have been destroyed.
  if (!w.dialog) return;
  outcome->redeemed = true;
  w.dialog->accept();
}

void startRedeem(clientUI& ui, const accountConnection& connection, const promoWidgets& w,
                 const std::shared_ptr<promoOutcome>& outcome) {
  std::string code(base::trimSpace(fromQtText(w.code->text())));
  if (code.empty()) {
    setStatusLine(w.status, "Введите промокод.", errorColor);
    w.code->setFocus();
    return;
  }
  // The same code under the same account generation gets the kept id again, so a retry after a
  // lost answer isn't a second redemption. The id is obtained before the input is locked.
  auto id = promoRequestIDFor(ui.promoRequest, ui.accountGeneration, code, newPromoRequestID);
  if (!id.ok()) return showFailure(w, promoInlineError(id.error()));
  // Locks out a second request while this one runs. The close button stays usable, so the answer
  // may arrive after the dialog has gone.
  setInputEnabled(w, false);
  setStatusLine(w.status, "Проверяем и применяем промокод…", mutedTextColor);

  base::ContextPtr loop = uiLoopContext();
  runInBackground([&ui, loop, w, outcome, c = connection, code, id = *id] {
    // A fresh record for each request, filled by the wrapped transport during the call and read
    // once the call has returned.
    auto seen = std::make_shared<promoAnswerSeen>();
    auto quote = redeemAccountPromoWith(observingPromoAnswer(controlPlaneTransport(), seen),
                                        c.gateway, c.fingerprint, c.token, code, id);
    bool settled = promoAnswerSettles(*seen, quote.ok());
    uiSynchronizeWithin(loop, [&ui, w, outcome, id, settled, quote = std::move(quote)] {
      // Settled or not, whether or not anybody still looks.
      settlePromoRequest(ui.promoRequest, id, settled);
      if (w.dialog) finishRedeem(w, outcome, quote);
    });
  });
}

}  // namespace

QDialog* newPromoDialog(clientUI& ui, const accountConnection& connection,
                        std::shared_ptr<promoOutcome> outcome) {
  promoWidgets w;
  w.dialog = new themedDialog(ui.mw, "Промокод");
  w.dialog->setObjectName("promoDialog");
  w.dialog->setMinimumSize(520, 270);
  auto* box = new QVBoxLayout(w.dialog);
  box->setContentsMargins(24, 22, 24, 20);
  box->setSpacing(9);
  box->addWidget(plainLabel("ПРОМОКОД", mutedTextColor, 8, true));
  QLabel* note = wrappingLabel(
      "Тариф определяется автоматически по условиям промокода и активной оплаченной подписке.",
      mutedTextColor, 9);
  note->setMinimumWidth(455);
  box->addWidget(note);

  QHBoxLayout* entryBox = nullptr;
  QWidget* entry = windowRow(entryBox);
  w.code = dialogLineEdit();
  w.code->setMaxLength(32);
  w.apply = plainButton("Применить", 112);
  entryBox->addWidget(w.code, 1);
  entryBox->addWidget(w.apply);
  box->addWidget(entry);

  w.status = wrappingLabel("Введите промокод и нажмите «Применить».", mutedTextColor, 9);
  w.status->setMinimumSize(455, 52);
  w.status->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  box->addWidget(w.status);

  QHBoxLayout* closeBox = nullptr;
  QWidget* closeRow = windowRow(closeBox);
  closeBox->addStretch(1);
  QPushButton* close = plainButton("Закрыть", 90);
  closeBox->addWidget(close);
  box->addWidget(closeRow);

  QObject::connect(close, &QPushButton::clicked, w.dialog, &QDialog::reject);
  // The handler belongs to the dialog as context object and is disconnected with it; ui is held by
  // reference and must outlive the dialog.
  QObject::connect(w.apply, &QPushButton::clicked, w.dialog,
                   [&ui, connection, w, outcome] { startRedeem(ui, connection, w, outcome); });
  return w.dialog;
}

void openPromoDialog(clientUI& ui, const accountConnection& connection) {
  auto outcome = std::make_shared<promoOutcome>();
  QPointer<QDialog> dialog = newPromoDialog(ui, connection, outcome);
  dialog->exec();
  // A dialog destroyed during its loop has already been deleted, and its outcome is not followed
  // up.
  if (!dialog) return;
  delete dialog;
  if (outcome->sessionEnded) {
    handleAccountSessionTermination(ui, outcome->sessionEnded);
    return;
  }
  if (outcome->redeemed && ui.mw) beginOpenAccount(ui);
}

}  // namespace tessaline
