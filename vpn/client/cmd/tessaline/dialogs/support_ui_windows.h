// The support windows: the new-ticket form, the "Мои заявки" list with its
// thread dialog, and the beta window's ticket actions. The header button's
// entry, openSupportDialog, is in dialog_entries_windows.h.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QDialog>
#include <QPointer>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/account/account_api.h"
#include "vpn/client/cmd/tessaline/support/support_tickets.h"
#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"

class QWidget;

namespace tessaline {

// The title of the support windows and of their messages.
inline constexpr const char* kSupportTitle = "Техническая поддержка";

// True when a ticket was sent and the form closed after it.
bool showNewSupportDialog(clientUI& ui, QWidget* owner, const accountConnection& connection);
void showSupportTicketsDialog(clientUI& ui, QWidget* owner,
                              const std::vector<supportTicketSummary>& tickets);
void showSupportThreadDialog(clientUI& ui, QWidget* owner, const accountConnection& connection,
                             const supportTicketThread& thread);

// The same windows unshown, owned by the caller (their pictures): the form
// reads the diagnostic log as it opens, which may fail.
base::Result<QDialog*> newSupportTicketDialog(clientUI& ui, QWidget* owner,
                                              const accountConnection& connection);
QDialog* newSupportTicketsDialog(clientUI& ui, QWidget* owner,
                                 const std::vector<supportTicketSummary>& tickets);
QDialog* newSupportThreadDialog(clientUI& ui, QWidget* owner, const accountConnection& connection,
                                const supportTicketThread& thread);

void openBetaSelectedTicket(clientUI& ui);
void createBetaSupportTicket(clientUI& ui);

// A secondary dialog of the support windows: the window background, and the
// window theme applied whenever its bounds change, the first time when shown.
class supportDialog : public QDialog {
 public:
  explicit supportDialog(QWidget* owner);

 protected:
  bool event(QEvent* e) override;
  // Runs once, when the dialog is first shown.
  std::function<void()> onFirstShow;

 private:
  bool shown_ = false;
};

// Hands fn to the UI thread from a background task, to run only while the
// window still exists (alive is taken on the UI thread before the task starts).
void postToWindow(const QPointer<QWidget>& alive, std::function<void()> fn);

}  // namespace tessaline
