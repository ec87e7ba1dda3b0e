// One ticket's conversation: the messages, a reply, and the answer to the
// staff's question whether the problem is solved.
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <optional>

#include "base/strings.h"

#include "vpn/client/cmd/tessaline/dialogs/support_ui_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/support_widgets_windows.h"
#include "vpn/client/cmd/tessaline/support/support_calls.h"
#include "vpn/client/cmd/tessaline/support/support_labels.h"
#include "vpn/client/cmd/tessaline/ui/background_windows.h"
#include "vpn/client/cmd/tessaline/ui/desktop_dialogs_windows.h"
#include "vpn/client/cmd/tessaline/ui/support_checks_windows.h"
#include "vpn/client/cmd/tessaline/ui/theme_windows.h"
#include "vpn/client/cmd/tessaline/ui/widget_style_windows.h"

namespace tessaline {
namespace {

constexpr size_t kReplyLimit = 4000;

class threadDialog : public supportDialog {
 public:
  threadDialog(clientUI& ui, QWidget* owner, accountConnection connection,
               supportTicketThread thread)
      : supportDialog(owner),
        ui_(ui),
        connection_(std::move(connection)),
        thread_(std::move(thread)) {
    setWindowTitle(QString::fromStdString("Заявка №" + thread_.Number));
    setMinimumSize(640, 570);
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(22, 20, 22, 18);
    box->setSpacing(10);
    box->addWidget(plainLabel("ПЕРЕПИСКА С ПОДДЕРЖКОЙ", mutedTextColor, 8, true));
    box->addWidget(plainLabel("Заявка №" + thread_.Number, textColor, 12, true));
    status_ = wrappingLabel("Статус: " + thread_.StatusLabel, mutedTextColor, 9);
    status_->setObjectName("supportThreadStatus");
    box->addWidget(status_);

    conversation_ = new QPlainTextEdit(this);
    conversation_->setObjectName("supportConversation");
    conversation_->setReadOnly(true);
    conversation_->setFont(QFont("Segoe UI", 9));
    conversation_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    conversation_->setPlainText(QString::fromStdString(supportThreadText(thread_)));
    paintWindowInput(conversation_);
    paintControlFrame(conversation_);
    box->addWidget(conversation_, 1);

    auto* question = new QWidget(this);
    question->setObjectName("supportResolutionRow");
    question->setAutoFillBackground(true);
    QPalette qp = question->palette();
    qp.setColor(QPalette::Window, toQColor(surfaceColor));
    question->setPalette(qp);
    auto* qrow = new QHBoxLayout(question);
    qrow->setContentsMargins(12, 10, 12, 10);
    qrow->setSpacing(8);
    qrow->addWidget(plainLabel("Ваша проблема решена?", textColor, 9, true));
    qrow->addStretch(1);
    yes_ = pushButton(question, "Да", "supportResolvedYes");
    no_ = pushButton(question, "Нет", "supportResolvedNo");
    yes_->setMinimumWidth(72);
    no_->setMinimumWidth(72);
    qrow->addWidget(yes_);
    qrow->addWidget(no_);
    question->setVisible(thread_.ResolutionPending);
    box->addWidget(question);

    box->addWidget(wrappingLabel("Новое сообщение", mutedTextColor, 9));
    reply_ = new QPlainTextEdit(this);
    reply_->setObjectName("supportReply");
    // The conversation takes the room a taller window gives.
    reply_->setMinimumHeight(90);
    reply_->setMaximumHeight(90);
    reply_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    paintWindowInput(reply_);
    paintControlFrame(reply_);
    box->addWidget(reply_);
    box->addWidget(
        wrappingLabel("Ответ в решённой заявке автоматически возобновит её.", mutedTextColor, 9));

    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addStretch(1);
    QPushButton* close = pushButton(this, "Закрыть", "supportThreadClose");
    send_ = pushButton(this, "Отправить", "supportReplySend");
    row->addWidget(close);
    row->addWidget(send_);
    box->addLayout(row);

    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    connect(send_, &QPushButton::clicked, this, [this] { sendReply(); });
    connect(yes_, &QPushButton::clicked, this, [this] { answer(true); });
    connect(no_, &QPushButton::clicked, this, [this] { answer(false); });
  }

  // Set once the question was answered: "Нет" shows the answer in a new
  // dialog, "Да" closes the list dialog too.
  std::optional<bool> answered() const { return answered_; }
  const supportTicketThread& thread() const { return thread_; }

 private:
  void sendReply() {
    std::string text(base::trimSpace(reply_->toPlainText().toStdString()));
    if (text.empty()) {
      showMessageBox(this, kSupportTitle, "Введите сообщение.", 48);
      return;
    }
    if (text.size() > kReplyLimit) {
      showMessageBox(this, kSupportTitle, "Сообщение не должно превышать 4000 байт.", 48);
      return;
    }
    send_->setEnabled(false);
    QPointer<QWidget> alive(this);
    runInBackground([this, alive, c = connection_, id = thread_.ID, text] {
      auto answer = replySupportTicket(c.gateway, c.fingerprint, c.token, id, text);
      postToWindow(alive, [this, answer = std::move(answer)]() mutable {
        send_->setEnabled(true);
        if (!answer.ok()) {
          showMessageBox(this, kSupportTitle,
                         "Не удалось отправить сообщение: " + answer.error().message(), 16);
          return;
        }
        thread_ = std::move(*answer);
        invalidateSupportTickets(ui_);
        reply_->clear();
        status_->setText(QString::fromStdString("Статус: " + supportStatusText(thread_)));
        conversation_->setPlainText(QString::fromStdString(supportThreadText(thread_)));
      });
    });
  }

  void answer(bool resolved) {
    yes_->setEnabled(false);
    no_->setEnabled(false);
    QPointer<QWidget> alive(this);
    runInBackground([this, alive, c = connection_, id = thread_.ID, resolved] {
      auto answer = confirmSupportResolution(c.gateway, c.fingerprint, c.token, id, resolved);
      postToWindow(alive, [this, resolved, answer = std::move(answer)]() mutable {
        if (!answer.ok()) {
          yes_->setEnabled(true);
          no_->setEnabled(true);
          showMessageBox(this, kSupportTitle,
                         "Не удалось отправить ответ: " + answer.error().message(), 16);
          return;
        }
        invalidateSupportTickets(ui_);
        thread_ = std::move(*answer);
        answered_ = resolved;
        accept();
      });
    });
  }

  clientUI& ui_;
  accountConnection connection_;
  supportTicketThread thread_;
  QLabel* status_ = nullptr;
  QPlainTextEdit* conversation_ = nullptr;
  QPlainTextEdit* reply_ = nullptr;
  QPushButton* send_ = nullptr;
  QPushButton* yes_ = nullptr;
  QPushButton* no_ = nullptr;
  std::optional<bool> answered_;
};

}  // namespace

QDialog* newSupportThreadDialog(clientUI& ui, QWidget* owner, const accountConnection& connection,
                                const supportTicketThread& thread) {
  return new threadDialog(ui, owner, connection, thread);
}

void showSupportThreadDialog(clientUI& ui, QWidget* owner, const accountConnection& connection,
                             const supportTicketThread& thread) {
  QPointer<QWidget> ownerAlive(owner);
  std::optional<bool> answered;
  supportTicketThread latest;
  {
    threadDialog dialog(ui, owner, connection, thread);
    dialog.exec();
    answered = dialog.answered();
    latest = dialog.thread();
  }
  if (!answered) return;
  if (*answered) {
    if (auto* list = dynamic_cast<QDialog*>(ownerAlive.data())) list->accept();
    checkSupportUpdatesAsync(ui);
    return;
  }
  // The owner may have closed while the answer was on its way.
  showSupportThreadDialog(ui, ownerAlive ? ownerAlive.data() : ui.mw.data(), connection, latest);
}

}  // namespace tessaline
