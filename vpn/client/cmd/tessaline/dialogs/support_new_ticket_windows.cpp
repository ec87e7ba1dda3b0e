// The new-ticket form: a description, an optional screenshot from a file or
// the clipboard, and the diagnostic log read when the form opened.
#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <optional>

#include "base/format.h"
#include "base/strings.h"
#include "tessaline/build_config.h"
#include "vpn/client/cmd/tessaline/common/local_files.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/diag/dns_routing_log_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/dialog_widgets_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/support_ui_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/support_widgets_windows.h"
#include "vpn/client/cmd/tessaline/support/support_calls.h"
#include "vpn/client/cmd/tessaline/ui/background_windows.h"
#include "vpn/client/cmd/tessaline/ui/clipboard_windows.h"
#include "vpn/client/cmd/tessaline/ui/desktop_dialogs_windows.h"
#include "vpn/client/cmd/tessaline/ui/status_windows.h"
#include "vpn/client/cmd/tessaline/ui/support_checks_windows.h"
#include "vpn/client/cmd/tessaline/ui/support_screenshot_windows.h"
#include "vpn/client/cmd/tessaline/ui/theme_windows.h"
#include "vpn/client/cmd/tessaline/ui/ui_sync_windows.h"
#include "vpn/client/cmd/tessaline/ui/widget_style_windows.h"
#include "vpn/client/cmd/tessaline/ui/window_handle_windows.h"

namespace tessaline {
namespace {

constexpr size_t kDescriptionLimit = 4000;

// The export as the form opened: the log, and the DNS journal apart, so the
// user can leave the names it holds out.
struct capturedLog {
  std::string log;
  std::string journal;
  std::string withJournal() const { return appendDNSRoutingLog(log, journal); }
};

// A fresh install may have written no log yet: the ticket then goes without
// one rather than not at all. A log there but unreadable stops the form.
base::Result<capturedLog> captureLog() {
  auto log = readDiagnosticLogWithoutDNSJournal();
  if (!log.ok() && !isNotExist(log.error())) return log.error();
  return capturedLog{log.ok() ? std::move(*log) : std::string(), readDNSRoutingLogForExport()};
}

size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

class newTicketDialog : public supportDialog {
 public:
  newTicketDialog(clientUI& ui, QWidget* owner, accountConnection connection, capturedLog log,
                  const std::string& displayName)
      : supportDialog(owner), ui_(ui), connection_(std::move(connection)), log_(std::move(log)) {
    setWindowTitle(QString::fromUtf8("Техническая поддержка Korvestane"));
    setMinimumSize(560, 480);
    setSizeGripEnabled(true);
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(22, 20, 22, 18);
    box->setSpacing(8);

    box->addWidget(plainLabel("НОВАЯ ЗАЯВКА", mutedTextColor, 8, true));
    box->addWidget(plainLabel(displayName, textColor, 14, true));
    QLabel* about = wrappingLabel(
        base::sprintf("Версия клиента: Windows %s. К заявке автоматически прикладывается "
                      "диагностический журнал без пароля.",
                      build::kClientVersion),
        mutedTextColor, 9);
    about->setMinimumWidth(500);
    box->addWidget(about);
    if (!log_.journal.empty()) {
      // The opt-in journal names the sites the user looked up: say so, and
      // let the user leave it out of this ticket.
      journal_ =
          dialogCheckBox("Приложить журнал DNS-запросов (в нём видны имена открытых сайтов)");
      journal_->setObjectName("supportDnsJournal");
      journal_->setChecked(true);
      paintText(journal_, mutedTextColor);
      box->addWidget(journal_);
    }
    box->addSpacing(5);

    box->addWidget(wrappingLabel("Скриншот (необязательно)", mutedTextColor, 9));
    auto* shotRow = new QHBoxLayout();
    shotRow->setContentsMargins(0, 0, 0, 0);
    shotRow->setSpacing(8);
    chooseFile_ = pushButton(this, "Выбрать файл", "supportChooseFile");
    paste_ = pushButton(this, "Вставить из буфера", "supportPaste");
    shotLabel_ = wrappingLabel("Не выбран", mutedTextColor, 9);
    shotLabel_->setObjectName("supportScreenshotLabel");
    shotRow->addWidget(chooseFile_);
    shotRow->addWidget(paste_);
    shotRow->addWidget(shotLabel_, 1);
    box->addLayout(shotRow);
    box->addSpacing(5);

    box->addWidget(wrappingLabel("Опишите проблему", mutedTextColor, 9));
    description_ = new QPlainTextEdit(this);
    description_->setObjectName("supportDescription");
    description_->setMinimumHeight(150);
    description_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    paintWindowInput(description_);
    paintControlFrame(description_);
    box->addWidget(description_);
    QLabel* secrets = wrappingLabel("Не указывайте пароль, платёжные данные и другие секреты.",
                                    mutedTextColor, 9);
    secrets->setMinimumWidth(500);
    box->addWidget(secrets);
    box->addStretch(1);

    auto* buttons = new QHBoxLayout();
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->setSpacing(8);
    buttons->addStretch(1);
    QPushButton* cancel = pushButton(this, "Отмена", "supportCancel");
    send_ = pushButton(this, "Отправить заявку", "supportSend");
    send_->setMinimumWidth(135);
    buttons->addWidget(cancel);
    buttons->addWidget(send_);
    box->addLayout(buttons);

    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(chooseFile_, &QPushButton::clicked, this, [this] { chooseFile(); });
    connect(paste_, &QPushButton::clicked, this, [this] { paste(); });
    connect(send_, &QPushButton::clicked, this, [this] { send(); });
  }

  bool sent() const { return sent_; }

 private:
  void keep(supportScreenshot shot, const std::string& label) {
    screenshot_ = std::move(shot);
    shotLabel_->setText(QString::fromStdString(label));
  }

  void chooseFile() {
    auto path = chooseScreenshotFile(this);
    if (!path.ok()) {
      showMessageBox(this, kSupportTitle, "Не удалось выбрать скриншот: " + path.error().message(),
                     16);
      return;
    }
    if (!*path) return;
    auto shot = loadSupportScreenshot(**path);
    if (!shot.ok()) {
      showMessageBox(this, kSupportTitle, shot.error().message(), 48);
      return;
    }
    std::string label =
        base::sprintf("%s · %s", shot->Name, formatBytes(int64_t(shot->Bytes.size())));
    keep(std::move(*shot), label);
  }

  // The clipboard may be busy and a large picture takes a while to encode:
  // both happen off the UI thread, with the button off meanwhile.
  void paste() {
    paste_->setEnabled(false);
    QPointer<QWidget> alive(this);
    win::HWND owner = hwndOf(this);
    runInBackground([this, alive, owner] {
      auto shot = supportScreenshotFromClipboard(owner);
      postToWindow(alive, [this, shot = std::move(shot)]() mutable {
        paste_->setEnabled(true);
        if (!shot.ok()) {
          showMessageBox(this, kSupportTitle, shot.error().message(), 48);
          return;
        }
        std::string label =
            base::sprintf("Скриншот из буфера · %s", formatBytes(int64_t(shot->Bytes.size())));
        keep(std::move(*shot), label);
      });
    });
  }

  void send() {
    std::string description(base::trimSpace(description_->toPlainText().toStdString()));
    if (description.empty()) {
      showMessageBox(this, kSupportTitle, "Опишите проблему.", 48);
      description_->setFocus();
      return;
    }
    if (codePoints(description) > kDescriptionLimit) {
      showMessageBox(this, kSupportTitle, "Описание не должно превышать 4000 символов.", 48);
      return;
    }
    send_->setEnabled(false);
    diagnosticLogf("support ticket requested");
    std::string log = journal_ && journal_->isChecked() ? log_.withJournal() : log_.log;
    QPointer<QWidget> alive(this);
    clientUI* ui = &ui_;
    runInBackground([this, alive, ui, c = connection_, ip = ui_.providerIP, shot = screenshot_,
                     description, log] {
      auto receipt =
          sendSupportTicket(c.gateway, c.fingerprint, c.token, ip, shot, description, log);
      uiSynchronize([this, alive, ui, receipt = std::move(receipt)] {
        if (!receipt.ok()) {
          diagnosticLogf("support ticket failed: %v", receipt.error());
          if (!alive) return;
          send_->setEnabled(true);
          showMessageBox(this, kSupportTitle,
                         "Не удалось отправить заявку: " + receipt.error().message(), 16);
          return;
        }
        // The ticket exists whether or not the form is still open.
        diagnosticLogf("support ticket submitted; id=%s number=%s", receipt->ID, receipt->Number);
        invalidateSupportTickets(*ui);
        if (!alive) return;
        send_->setEnabled(true);
        sent_ = true;
        showMessageBox(this, kSupportTitle, "Заявка отправлена. Номер: №" + receipt->Number, 64);
        accept();
      });
    });
  }

  clientUI& ui_;
  accountConnection connection_;
  capturedLog log_;
  std::optional<supportScreenshot> screenshot_;
  QCheckBox* journal_ = nullptr;
  QPushButton* chooseFile_ = nullptr;
  QPushButton* paste_ = nullptr;
  QLabel* shotLabel_ = nullptr;
  QPlainTextEdit* description_ = nullptr;
  QPushButton* send_ = nullptr;
  bool sent_ = false;
};

std::string displayNameOf(const clientUI& ui) {
  std::string name(base::trimSpace(ui.accountName));
  if (name.empty()) name = std::string(base::trimSpace(ui.accountResponse.Name));
  return name;
}

}  // namespace

bool showNewSupportDialog(clientUI& ui, QWidget* owner, const accountConnection& connection) {
  auto log = captureLog();
  if (!log.ok()) {
    showMessageBox(owner, kSupportTitle,
                   "Не удалось прочитать журнал приложения: " + log.error().message(), 16);
    return false;
  }
  newTicketDialog dialog(ui, owner, connection, std::move(*log), displayNameOf(ui));
  dialog.exec();
  return dialog.sent();
}

base::Result<QDialog*> newSupportTicketDialog(clientUI& ui, QWidget* owner,
                                              const accountConnection& connection) {
  auto log = captureLog();
  if (!log.ok()) return log.error();
  return static_cast<QDialog*>(
      new newTicketDialog(ui, owner, connection, std::move(*log), displayNameOf(ui)));
}

}  // namespace tessaline
