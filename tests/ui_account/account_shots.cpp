// Pictures of the four account dialogs in both themes, as a signed-in user
// with three devices sees them.
#include <memory>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <gtest/gtest.h>

#include "tests/uitest/uitest.h"
#include "vpn/client/cmd/tessaline/dialogs/account_ui_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/dialog_style_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/password_change_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/promo_text.h"
#include "vpn/client/cmd/tessaline/dialogs/promo_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/registration_windows.h"
#include "vpn/client/cmd/tessaline/ui/deviceicons_windows.h"
#include "vpn/client/cmd/tessaline/ui/theme_windows.h"
#include "vpn/client/cmd/tessaline/ui/widget_style_windows.h"

namespace tessaline::accounttest {
namespace {

// One client serves all the pictures. It is built on the first call, so its icons are loaded once,
// and it is not deleted, so it outlives the dialogs made from it. A failed icon load marks the
// test as failed but still returns the client.
clientUI& shotClient() {
  static clientUI* ui = [] {
    auto* c = new clientUI();
    base::Error err = loadDeviceIcons(*c);
    if (err) ADD_FAILURE() << err.message();
    return c;
  }();
  return *ui;
}

accountDevice device(const char* id, const char* name, const char* type, const char* os,
                     const char* version) {
  accountDevice d;
  d.ID = id;
  d.Name = name;
  d.ClientType = type;
  d.OS = os;
  d.ClientVersion = version;
  d.Enabled = true;
  return d;
}

// The totals of the account are larger than its devices add up to: 48 GB down against 12 + 5 = 17
// GB. The LL suffix matters, since 48 << 30 does not fit a 32-bit int.
accountOverview sampleOverview() {
  accountOverview o;
  o.Name = "Анна Смирнова";
  o.Tariff = "Семейный";
  o.SubscriptionUnlimited = true;
  o.DownloadBytes = 48LL << 30;
  o.UploadBytes = 3LL << 30;
  accountDevice pc = device("d1", "Рабочий ПК", "desktop", "Windows 11", "1.4.2");
  pc.Current = pc.Connected = true;
  pc.ActiveProtocols = "AmneziaWG";
  pc.DownloadBytes = 12LL << 30;
  pc.UploadBytes = 900LL << 20;
  accountDevice phone = device("d2", "Телефон", "mobile", "Android 14", "2.1.0");
  phone.DownloadBytes = 5LL << 30;
  phone.UploadBytes = 300LL << 20;
  // Without type, system and version, and disabled, this device shows the fallback texts and the
  // inactive look beside two complete entries.
  accountDevice old = device("d3", "Старый ноутбук", "", "", "");
  old.Enabled = false;
  o.Devices = {pc, phone, old};
  return o;
}

accountConnection sampleConnection() {
  return accountConnection{"account.example.test:443", "", "token"};
}

// Finds a dialog's status line by its minimum height: 52 in the promo dialog, 38 in the
// registration dialog. The first match wins and null means none, so these numbers have to follow
// the dialogs when their layout changes.
QLabel* labelOfHeight(QWidget* w, int minimumHeight) {
  for (QLabel* l : w->findChildren<QLabel*>()) {
    if (l->minimumHeight() == minimumHeight) return l;
  }
  return nullptr;
}

std::unique_ptr<QWidget> accountShot(const uitest::shot& s) {
  accountOverview o = sampleOverview();
  // Only the device list is emptied; name, tariff and traffic stay as in the full picture.
  if (s.state == "empty") o.Devices.clear();
  return std::unique_ptr<QWidget>(
      newAccountDialog(shotClient(), o, std::make_shared<accountChoice>()));
}

std::unique_ptr<QWidget> promoShot(const uitest::shot& s) {
  std::unique_ptr<QWidget> d(
      newPromoDialog(shotClient(), sampleConnection(), std::make_shared<promoOutcome>()));
  QLineEdit* code = d->findChild<QLineEdit*>();
  QLabel* status = labelOfHeight(d.get(), 52);
  // The state "empty" matches neither branch and shows the dialog as it was built.
  if (s.state == "quote") {
    code->setText("WELCOME10");
    // The fields are filled by position, so their order must match the struct. The amounts agree
    // with the label: 10% of 30000 is 3000, which leaves 27000.
    clientPromoQuote q{"WELCOME10", "month", "Месяц", "discount",
                       "Скидка",    "−10%",  30000,   3000,
                       27000,       "RUB",   true,    "Скидка применится при оплате"};
    setStatusLine(status, promoQuoteText(q), successColor);
  } else if (s.state == "unknown") {
    code->setText("NOPE-42");
    setStatusLine(status, "Промокод не найден.", errorColor);
  }
  return d;
}

std::unique_ptr<QWidget> passwordShot(const uitest::shot&) {
  return std::unique_ptr<QWidget>(
      newPasswordDialog(shotClient(), std::make_shared<passwordChangeInput>()));
}

std::unique_ptr<QWidget> registrationShot(const uitest::shot& s) {
  std::unique_ptr<QWidget> d(newRegistrationDialog(shotClient()));
  // The fields are addressed by their order among the dialog's children: user name, mail address,
  // then the password twice. A field added or moved in the dialog shifts these indices.
  auto edits = d->findChildren<QLineEdit*>();
  QLabel* status = labelOfHeight(d.get(), 38);
  QPushButton* submit = nullptr;
  for (QPushButton* b : d->findChildren<QPushButton*>()) {
    // The button is looked up by its first caption, before the "sent" state below replaces that
    // caption.
    if (b->text() == "Зарегистрироваться") submit = b;
  }
  if (s.state == "refused") {
    edits[0]->setText("anna");
    edits[1]->setText("anna@example.test");
    edits[2]->setText("short");
    edits[3]->setText("short");
    // The message is written straight into the status line, without pressing the button. It suits
    // the input: "short" has 5 characters, fewer than the required 8.
    setStatusLine(status, "Пароль должен содержать не менее 8 символов.", warningColor);
  } else if (s.state == "sent") {
    const char* texts[] = {"anna", "anna@example.test", "long password", "long password"};
    // Filled in and locked, as the form stands after a successful request, so the picture shows
    // the disabled colours with text in place.
    for (int i = 0; i < 4; ++i) {
      edits[i]->setText(texts[i]);
      edits[i]->setEnabled(false);
    }
    submit->setEnabled(false);
    submit->setText(qtText("Письмо отправлено"));
    setStatusLine(status, "Письмо отправлено на a***@example.test", successColor);
  }
  return d;
}

}  // namespace

// The strings after the function are the states to picture, and each reaches it as s.state. A
// state compared inside a function but not listed here gets no picture.
TESSALINE_SCREENSHOT(account_dialog, accountShot, "devices", "empty");
TESSALINE_SCREENSHOT(promo_dialog, promoShot, "empty", "quote", "unknown");
TESSALINE_SCREENSHOT(password_dialog, passwordShot, "default");
TESSALINE_SCREENSHOT(registration_dialog, registrationShot, "empty", "refused", "sent");

}  // namespace tessaline::accounttest
