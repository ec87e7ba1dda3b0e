// "Мои заявки": the visible tickets one line each, opened from the header
// support button; and the beta window's ticket actions, which open the same
// thread and new-ticket windows.
#include <QEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QVBoxLayout>

#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/dialog_entries_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/support_ui_windows.h"
#include "vpn/client/cmd/tessaline/dialogs/support_widgets_windows.h"
#include "vpn/client/cmd/tessaline/support/support_cache.h"
#include "vpn/client/cmd/tessaline/support/support_calls.h"
#include "vpn/client/cmd/tessaline/support/support_labels.h"
#include "vpn/client/cmd/tessaline/ui/background_windows.h"
#include "vpn/client/cmd/tessaline/ui/desktop_dialogs_windows.h"
#include "vpn/client/cmd/tessaline/ui/support_checks_windows.h"
#include "vpn/client/cmd/tessaline/ui/theme_windows.h"
#include "vpn/client/cmd/tessaline/ui/widget_style_windows.h"
#include "vpn/client/cmd/tessaline/ui/window_handle_windows.h"

namespace tessaline {
namespace {

constexpr const char* kListTitle = "Мои заявки";
// What a line keeps clear at each side of the list (the item's own padding).
constexpr int kLineMargin = 6;

// The thread of a ticket, fetched off the UI thread; done runs on the UI
// thread while window lives.
void fetchThread(QWidget* window, const accountConnection& c, const std::string& id,
                 std::function<void(base::Result<supportTicketThread>)> done) {
  // The worker carries this guard instead of the bare pointer, and copies of the connection and
  // the ID, since the caller's may be gone by then. When the window dies, done is not run, so a
  // flag that done must reset should live no longer than the window.
  QPointer<QWidget> alive(window);
  runInBackground([alive, c, id, done = std::move(done)] {
    auto thread = fetchSupportThread(c.gateway, c.fingerprint, c.token, id);
    // mutable lets the fetched thread be moved into done rather than copied.
    postToWindow(alive, [done, thread = std::move(thread)]() mutable { done(std::move(thread)); });
  });
}

// A modal list in which line i stands for tickets_[i]. It has one thread request in flight at
// most, and leaves a wish for a fresh list in reopen_ for its caller to read after closing.
class ticketListDialog : public supportDialog {
 public:
  ticketListDialog(clientUI& ui, QWidget* owner, const std::vector<supportTicketSummary>& tickets)
      : supportDialog(owner), ui_(ui), tickets_(visibleSupportTickets(tickets)) {
    setWindowTitle(QString::fromUtf8(kListTitle));
    setMinimumSize(620, 470);
    auto* box = new QVBoxLayout(this);
    box->setContentsMargins(22, 20, 22, 18);
    box->setSpacing(10);
    box->addWidget(plainLabel("МОИ ЗАЯВКИ", mutedTextColor, 8, true));
    QLabel* hint = wrappingLabel(
        tickets_.empty() ? "Активных заявок пока нет."
                         : "Дважды щёлкните левой кнопкой мыши по заявке, чтобы открыть "
                           "переписку.",
        mutedTextColor, 9);
    hint->setObjectName("supportListHint");
    hint->setMinimumWidth(560);
    box->addWidget(hint);

    list_ = new QListWidget(this);
    list_->setObjectName("supportTicketList");
    list_->setMinimumHeight(300);
    list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Watches the viewport rather than the list, because the viewport's width is what the lines
    // must fit; it also shrinks when a vertical scroll bar appears.
    list_->viewport()->installEventFilter(this);
    paintWindowInput(list_);
    paintControlFrame(list_);
    box->addWidget(list_, 1);
    // Row -1 selects nothing, which suits an empty list.
    showLines(tickets_.empty() ? -1 : 0);

    auto* row = new QHBoxLayout();
    row->setContentsMargins(0, 0, 0, 0);
    QPushButton* create = pushButton(this, "Новая заявка", "supportNewTicket");
    create->setMinimumWidth(120);
    QPushButton* close = pushButton(this, "Закрыть", "supportClose");
    close->setMinimumWidth(100);
    row->addWidget(create);
    row->addStretch(1);
    row->addWidget(close);
    box->addLayout(row);

    // Waits for the first show because the call works on the native window handle. The returned
    // cleanup is run by the destructor.
    onFirstShow = [this] { listColorCleanup_ = installDarkListBoxColors(hwndOf(this)); };
    // Closing and creating a ticket both end in accept, so the dialog's result does not tell them
    // apart; reopen_ does.
    connect(close, &QPushButton::clicked, this, &QDialog::accept);
    connect(create, &QPushButton::clicked, this, [this] { newTicket(); });
    // openSelected reads the current row itself, so the activated item is not passed on.
    connect(list_, &QListWidget::itemActivated, this, [this] { openSelected(); });
  }
  ~ticketListDialog() override {
    // Empty when the dialog was never shown.
    if (listColorCleanup_) listColorCleanup_();
  }

  bool reopen() const { return reopen_; }

 private:
  // Rebuilds all lines from tickets_ and then selects a row. The full label goes into the tooltip
  // first, because fitLines derives the visible text from it.
  void showLines(int select) {
    list_->clear();
    for (const supportTicketSummary& t : tickets_) {
      // Constructing the item with the list as parent also appends it and hands over its
      // ownership.
      auto* item = new QListWidgetItem(list_);
      item->setToolTip(QString::fromStdString(supportTicketListLabel(t)));
    }
    fitLines();
    list_->setCurrentRow(select);
  }

  // A line longer than the list is cut at its end; the whole stays in its
  // tooltip.
  void fitLines() {
    // A viewport 560 wide leaves 548 for the text.
    const int room = list_->viewport()->width() - 2 * kLineMargin;
    const QFontMetrics metrics(list_->font());
    for (int i = 0; i < list_->count(); ++i) {
      QListWidgetItem* item = list_->item(i);
      // Cut from the tooltip, not from the text shown, so a list that grows wider gets its lost
      // characters back.
      item->setText(metrics.elidedText(item->toolTip(), Qt::ElideRight, room));
    }
  }

  bool eventFilter(QObject* watched, QEvent* e) override {
    // The event is passed on afterwards, so the list still handles its own resize.
    if (watched == list_->viewport() && e->type() == QEvent::Resize) fitLines();
    return supportDialog::eventFilter(watched, e);
  }

  void newTicket() {
    // Asked for at each click instead of being kept from opening, since the session can end while
    // the list is open.
    auto c = supportAccountConnection(ui_);
    if (!c.ok()) {
      showMessageBox(this, kSupportTitle, c.error().message(), 48);
      return;
    }
    // On false the list stays open, unchanged.
    if (!showNewSupportDialog(ui_, this, *c)) return;
    // The caller shows the fresh list once this one has closed.
    reopen_ = true;
    accept();
  }

  void openSelected() {
    int index = list_->currentRow();
    // The row is checked against tickets_, so an empty list with current row -1 goes no further.
    if (busy_ || index < 0 || index >= static_cast<int>(tickets_.size())) return;
    auto c = supportAccountConnection(ui_);
    if (!c.ok()) {
      showMessageBox(this, kListTitle, c.error().message(), 48);
      return;
    }
    // Holds off a second request until the callback runs. If the dialog is destroyed first, the
    // flag goes with it.
    busy_ = true;
    list_->setEnabled(false);
    // The connection is copied into the callback, so the thread window works with the account that
    // fetched the thread.
    fetchThread(this, *c, tickets_[index].ID,
                [this, index, c = *c](base::Result<supportTicketThread> thread) {
                  // Reset ahead of the error check, so the list is usable again after a failed
                  // fetch too.
                  busy_ = false;
                  list_->setEnabled(true);
                  if (!thread.ok()) {
                    showMessageBox(this, kListTitle,
                                   "Не удалось открыть переписку: " + thread.error().message(), 16);
                    return;
                  }
                  // Copies the summary part of the fetched thread over the row. The index still
                  // fits, because tickets_ keeps its length after construction.
                  tickets_[index] = static_cast<const supportTicketSummary&>(*thread);
                  // Rebuilding loses the selection, so the same row is selected again.
                  showLines(index);
                  updateSupportUnread(ui_, tickets_, false);
                  // Taken while this object surely exists: reading ui_ after the modal call would
                  // go through a dialog that may have been destroyed.
                  clientUI& ui = ui_;
                  showSupportThreadDialog(ui, this, c, *thread);
                  // This dialog may be gone now (a confirmed resolution closes it).
                  invalidateSupportTickets(ui);
                  // Follows the invalidation, so the check does not start from the list as it was
                  // before the thread was opened.
                  checkSupportUpdatesAsync(ui);
                });
  }

  clientUI& ui_;
  // Filtered once in the constructor; later just single elements are replaced, which keeps rows
  // and indices in step.
  std::vector<supportTicketSummary> tickets_;
  QListWidget* list_ = nullptr;
  std::function<void()> listColorCleanup_;
  bool busy_ = false;
  bool reopen_ = false;
};

}  // namespace

// Showing and freeing the dialog is left to the caller, and reopen() is not acted on here.
QDialog* newSupportTicketsDialog(clientUI& ui, QWidget* owner,
                                 const std::vector<supportTicketSummary>& tickets) {
  return new ticketListDialog(ui, owner, tickets);
}

void showSupportTicketsDialog(clientUI& ui, QWidget* owner,
                              const std::vector<supportTicketSummary>& tickets) {
  bool reopen = false;
  {
    // The inner scope destroys this dialog before openSupportDialog shows another, so two lists
    // are not stacked; the flag is copied out first.
    ticketListDialog dialog(ui, owner, tickets);
    dialog.exec();
    reopen = dialog.reopen();
  }
  if (reopen) openSupportDialog(ui);
}

void openSupportDialog(clientUI& ui) {
  auto c = supportAccountConnection(ui);
  if (!c.ok()) {
    showMessageBox(ui.mw, kSupportTitle, "Сначала войдите в аккаунт: " + c.error().message(), 48);
    return;
  }
  // The cached list counts only if it was fetched with the present token; after a change of
  // account the tokens differ and a new fetch follows.
  if (ui.supportTicketsReady && ui.supportFetchToken == c->token) {
    // A copy, because the check started next may replace the cached list while the modal dialog is
    // still running.
    std::vector<supportTicketSummary> copy = ui.supportTickets;
    // Started before the dialog, since the next call returns only after the list has been closed.
    checkSupportUpdatesAsync(ui);
    showSupportTicketsDialog(ui, ui.mw, copy);
    return;
  }
  // Shared with openBetaSelectedTicket, so neither starts a request while the other's is pending.
  // The cached path above does not need it.
  if (ui.supportOpenBusy) return;
  ui.supportOpenBusy = true;
  clientUI* owner = &ui;
  refreshSupportTicketsAsync(
      ui, false, [owner](const std::vector<supportTicketSummary>& tickets, const base::Error& err) {
        clientUI& ui = *owner;
        // Cleared before any of the returns below; otherwise one failed fetch would block the
        // button from then on.
        ui.supportOpenBusy = false;
        // Given up for another account or an ended session: nothing to show.
        if (base::is(err, errSupportFetchAbandoned())) return;
        if (err) {
          diagnosticLogf("support list fetch failed: %v", err);
          showMessageBox(ui.mw, kSupportTitle, "Не удалось получить заявки: " + err.message(), 16);
          return;
        }
        diagnosticLogf("support list fetched; tickets=%d", tickets.size());
        // Comes before the modal call so that the unread state is current while the list is open.
        updateSupportUnread(ui, tickets, false);
        showSupportTicketsDialog(ui, ui.mw, tickets);
      });
}

// Follows the same path as ticketListDialog::openSelected, but on the main window's list and with
// ui.supportOpenBusy in place of the dialog's own flag.
void openBetaSelectedTicket(clientUI& ui) {
  if (ui.supportOpenBusy || !ui.betaTicketList) return;
  int index = ui.betaTicketList->currentRow();
  if (index < 0 || index >= static_cast<int>(ui.betaTicketItems.size())) return;
  auto c = supportAccountConnection(ui);
  if (!c.ok()) {
    showMessageBox(ui.mw, kListTitle, c.error().message(), 48);
    return;
  }
  ui.supportOpenBusy = true;
  ui.betaTicketList->setEnabled(false);
  // Guarded separately from the main window, because the list widget may be gone by the time the
  // thread arrives.
  QPointer<QListWidget> list(ui.betaTicketList);
  clientUI* owner = &ui;
  fetchThread(ui.mw, *c, ui.betaTicketItems[index].ID,
              [owner, list, index, c = *c](base::Result<supportTicketThread> thread) {
                clientUI& ui = *owner;
                ui.supportOpenBusy = false;
                if (list) list->setEnabled(true);
                if (!thread.ok()) {
                  showMessageBox(ui.mw, kListTitle,
                                 "Не удалось открыть переписку: " + thread.error().message(), 16);
                  return;
                }
                // Checked again because the items can be replaced during the fetch. If row 3 was
                // asked for and two items remain, no row is updated but the thread is still shown.
                if (index < static_cast<int>(ui.betaTicketItems.size())) {
                  ui.betaTicketItems[index] = static_cast<const supportTicketSummary&>(*thread);
                  // Labels run parallel to the items, so both change together.
                  ui.betaTicketLabels[index] =
                      betaSupportTicketListLabel(ui.betaTicketItems[index]);
                }
                updateSupportUnread(ui, ui.betaTicketItems, false);
                showSupportThreadDialog(ui, ui.mw, c, *thread);
                // Comes after the modal call, because reading or answering in the thread can make
                // the cached list out of date.
                invalidateSupportTickets(ui);
                checkSupportUpdatesAsync(ui);
              });
}

void createBetaSupportTicket(clientUI& ui) {
  auto c = supportAccountConnection(ui);
  if (!c.ok()) {
    showMessageBox(ui.mw, kSupportTitle, c.error().message(), 48);
    return;
  }
  if (!showNewSupportDialog(ui, ui.mw, *c)) return;
  // Drops the list from before the new ticket, so openSupportDialog does not take it for current
  // while the refresh runs.
  invalidateSupportTickets(ui);
  clientUI* owner = &ui;
  refreshSupportTicketsAsync(ui, false, [owner](auto& tickets, const base::Error& err) {
    // An abandoned fetch is passed over silently. Other failures are just logged, without a
    // message box, because the ticket itself has already been created.
    if (base::is(err, errSupportFetchAbandoned())) return;
    if (err) {
      diagnosticLogf("support list refresh after create failed: %v", err);
      return;
    }
    updateSupportUnread(*owner, tickets, false);
  });
}

}  // namespace tessaline
