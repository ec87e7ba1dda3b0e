/*
 * Builds the sign-up dialog and carries one registration from the button click to the last word on
 * its confirmation mail. A click checks the form on the UI thread; a background thread then gets
 * the endpoint's fingerprint, registers the account and, when the answer carries a delivery ID,
 * polls the mail's status. Results return through post, which runs them on the UI thread. Dialog
 * and thread share a registrationLife: closing the dialog sets its flag and cancels its context,
 * so waits end and late results are dropped.
 */
#include "vpn/client/cmd/tessaline/dialogs/registration_windows.h"

#include <atomic>
#include <memory>
#include <utility>

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "vpn/client/cmd/tessaline/account/login.h"
#include "vpn/client/cmd/tessaline/account/service_endpoint.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/dialog_entries_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/dialog_style_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/registration_form.h"
#include "vpn/client/cmd/tessaline/ui/background_windows.h"
#include "vpn/client/cmd/tessaline/ui/signin_windows.h"
#include "vpn/client/cmd/tessaline/ui/ui_sync_windows.h"
#include "vpn/client/cmd/tessaline/ui/widget_style_windows.h"

namespace tessaline {
namespace {

// Copied by value into the callbacks. The raw pointers are children of dialog and die with it, so
// a queued callback must find dialog non-null before it uses them.
struct registrationWidgets {
  QPointer<themedDialog> dialog;
  QLineEdit* login = nullptr;
  QLineEdit* email = nullptr;
  QLineEdit* password = nullptr;
  QLineEdit* repeat = nullptr;
  QLabel* status = nullptr;
  QPushButton* submit = nullptr;
};

// Shared by the dialog and its background thread: set once the dialog has
// returned, which also ends the thread's waits.
struct registrationLife {
  std::atomic<bool> closed{false};
  // Made from the UI loop's context in newRegistrationDialog; end cancels it.
  base::ContextPtr stop;
  std::function<void()> end;
};

colorRef toneColor(statusTone tone) {
  switch (tone) {
    case statusTone::success:
      return successColor;
    case statusTone::warning:
      return warningColor;
    case statusTone::muted:
      break;
  }
  return mutedTextColor;
}

// The layout belongs to the dialog, so caption and edit become the dialog's children and are
// deleted with it; the returned pointer is not owned.
QLineEdit* field(QVBoxLayout* box, const char* caption, const char* cue, bool hidden) {
  box->addWidget(plainLabel(caption, mutedTextColor, 9));
  QLineEdit* e = dialogLineEdit(hidden);
  e->setPlaceholderText(qtText(cue));
  box->addWidget(e);
  return e;
}

void showStatus(const registrationWidgets& w, const registrationStatus& s) {
  setStatusLine(w.status, s.text, toneColor(s.tone));
  if (!s.button.empty()) w.submit->setText(qtText(s.button));
}

// Runs on the UI thread. After a success the register button stays disabled, as startRegistration
// left it, so the same form is not sent twice; the new login is carried over to the sign-in fields
// and the old password there is cleared.
void applyOutcome(clientUI& ui, const registrationWidgets& w, const std::string& login,
                  const base::Result<registrationResult>& outcome) {
  showStatus(w, registrationOutcomeStatus(outcome));
  if (!outcome.ok()) {
    w.submit->setEnabled(true);
    return;
  }
  if (ui.nameEdit) ui.nameEdit->setText(qtText(login));
  if (ui.passEdit) ui.passEdit->clear();
  for (QLineEdit* e : {w.login, w.email, w.password, w.repeat}) e->setEnabled(false);
}

// Hands fn to the dialog on the UI thread while it is open.
void post(const base::ContextPtr& loop, const std::shared_ptr<registrationLife>& life,
          const registrationWidgets& w, std::function<void(const registrationWidgets&)> fn) {
  // Saves queueing work for a closed dialog; the check inside the queued call is the one that
  // decides, since the dialog may close in between.
  if (life->closed) return;
  uiSynchronizeWithin(loop, [life, w, fn = std::move(fn)] {
    if (!life->closed && w.dialog) fn(w);
  });
}

// Runs on the background thread and blocks it between calls. It ends at a final status, when the
// dialog closes, or when the delays are used up: waits of 1, 2, 4 and 8 s make 15, and 39 more of
// 15 s fill the 600 s budget, 43 calls in all.
void followMail(const base::ContextPtr& loop, const std::shared_ptr<registrationLife>& life,
                const registrationWidgets& w, const std::string& pin, const std::string& id) {
  for (std::chrono::seconds delay : mailStatusPollDelays()) {
    if (life->closed || !mailPollWaitInForce()(life->stop, delay)) return;
    auto status = registrationMailStatus(accountServiceEndpoint(), pin, id);
    if (!status.ok()) {
      diagnosticLogf("registration mail status failed: %v", status.error());
      // A failed call costs only its own turn; the status line keeps its last text and the next
      // delay follows.
      continue;
    }
    registrationStatus view = mailStatusView(*status);
    post(loop, life, w, [view](const registrationWidgets& w) { showStatus(w, view); });
    if (view.final) return;
  }
  // Reached when no answer was final, also when every call failed.
  post(loop, life, w, [](const registrationWidgets& w) { showStatus(w, mailStatusUndecided()); });
}

void startRegistration(clientUI& ui, const registrationWidgets& w,
                       const std::shared_ptr<registrationLife>& life) {
  registrationForm form =
      registrationFormFromInput(fromQtText(w.login->text()), fromQtText(w.email->text()),
                                fromQtText(w.password->text()), fromQtText(w.repeat->text()));
  registrationProblem problem = checkRegistrationForm(form);
  if (problem.field != registrationField::none) {
    setStatusLine(w.status, problem.text, warningColor);
    // Indexed by registrationField, so the order must follow the enum: password is 3 and finds
    // w.password. The null at 0 stands for none, which the test above has excluded.
    QLineEdit* focus[] = {nullptr, w.login, w.email, w.password, w.repeat};
    focus[static_cast<int>(problem.field)]->setFocus();
    return;
  }
  // Disabled before the thread starts, so a second click cannot start a second registration;
  // applyOutcome enables it again after a failure.
  w.submit->setEnabled(false);
  setStatusLine(w.status, "Создаю аккаунт и отправляю письмо…", mutedTextColor);

  base::ContextPtr loop = uiLoopContext();
  // The form moves into the closure because the thread must not read the widgets.
  runInBackground([&ui, loop, life, w, form = std::move(form)] {
    const std::string& endpoint = accountServiceEndpoint();
    auto pin = controlPlaneFingerprint(ui, endpoint);
    // Without a fingerprint no registration is sent; its error becomes the outcome and is shown
    // the same way as a refusal.
    base::Result<registrationResult> outcome =
        pin.ok() ? registerAccountDetailed(endpoint, *pin, form.login, form.email, form.password)
                 : base::Result<registrationResult>(pin.error());
    post(loop, life, w, [&ui, login = form.login, outcome](const registrationWidgets& w) {
      applyOutcome(ui, w, login, outcome);
    });
    // Follows the post above on the same thread, so the outcome is queued before the first mail
    // status.
    if (outcome.ok() && !outcome->DeliveryID.empty()) {
      followMail(loop, life, w, *pin, outcome->DeliveryID);
    }
  });
}

}  // namespace

// Hands out the one static wait by reference, so an assignment to it changes the waits that later
// polls make.
mailPollWait& mailPollWaitInForce() {
  static mailPollWait wait = [](const base::ContextPtr& stop, std::chrono::seconds delay) {
    return !stop->waitFor(delay);
  };
  return wait;
}

QDialog* newRegistrationDialog(clientUI& ui) {
  registrationWidgets w;
  w.dialog = new themedDialog(ui.mw, "Регистрация Korvestane");
  w.dialog->setObjectName("registrationDialog");
  w.dialog->setMinimumSize(520, 470);
  auto* box = new QVBoxLayout(w.dialog);
  box->setContentsMargins(26, 24, 26, 22);
  box->setSpacing(10);
  box->addWidget(plainLabel("Создать аккаунт", textColor, 15, true));
  QLabel* note = wrappingLabel(
      "После регистрации мы отправим письмо. До перехода по ссылке вход будет недоступен.",
      mutedTextColor, 9);
  note->setMinimumWidth(450);
  box->addWidget(note);
  w.login = field(box, "Логин", "Придумайте логин", false);
  w.email = field(box, "Электронная почта", "name@example.com", false);
  w.password = field(box, "Пароль", "Минимум 8 символов", true);
  w.repeat = field(box, "Повторите пароль", "Повторите пароль", true);
  w.status = wrappingLabel("", mutedTextColor, 9);
  w.status->setMinimumSize(450, 38);
  w.status->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  box->addWidget(w.status);

  QHBoxLayout* buttons = nullptr;
  QWidget* row = windowRow(buttons);
  w.submit = plainButton("Зарегистрироваться", 180);
  w.submit->setMinimumHeight(36);
  QPushButton* close = plainButton("Закрыть", 100);
  buttons->addWidget(w.submit);
  buttons->addStretch(1);
  buttons->addWidget(close);
  box->addWidget(row);

  // Held by the button's callback, the closing callback and the background thread, so it outlives
  // the dialog for as long as one of them needs it.
  auto life = std::make_shared<registrationLife>();
  std::tie(life->stop, life->end) = base::withCancel(uiLoopContext());
  QObject::connect(close, &QPushButton::clicked, w.dialog, &QDialog::reject);
  QObject::connect(w.submit, &QPushButton::clicked, w.dialog,
                   [&ui, w, life] { startRegistration(ui, w, life); });
  // Returned for any reason, or gone with its owner: nothing reaches it any more.
  auto ended = [life] {
    // The flag is set before the cancel, so a thread woken from its wait already finds the dialog
    // closed. This runs twice for a dialog that is finished and then deleted.
    life->closed = true;
    life->end();
  };
  QObject::connect(w.dialog, &QDialog::finished, ended);
  QObject::connect(w.dialog, &QObject::destroyed, ended);
  return w.dialog;
}

void openRegistrationDialog(clientUI& ui) {
  // Becomes null if the main window takes the dialog down during exec; the delete below then does
  // nothing.
  QPointer<QDialog> dialog = newRegistrationDialog(ui);
  dialog->exec();
  delete dialog;
}

}  // namespace tessaline
