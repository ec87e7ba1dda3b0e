// Closing what stands over the main window when the account ends, innermost
// first. A system dialog (the file dialog, a message box) counts as a form
// too: stopping at one would leave the dialogs under it open, able to save
// into the next account.
#include <QApplication>
#include <QDialog>
#include <QWidget>

#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/ui/account_reset_windows.h"
#include "vpn/client/cmd/tessaline/ui/window_handle_windows.h"

namespace tessaline {
namespace {

constexpr int kMaxSecondaryForms = 16;

bool isMainWindow(const clientUI& ui, const QWidget* form) {
  return form == ui.mw.data() || hwndOf(form) == hwndOf(ui.mw.data());
}

// The modal stack from its top, then the active window, then any dialog
// still shown (one opened without owner is never the active form).
QWidget* innermostForm(const clientUI& ui) {
  if (QWidget* modal = QApplication::activeModalWidget()) return modal;
  QWidget* active = QApplication::activeWindow();
  if (active && !isMainWindow(ui, active)) return active;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (w->isVisible() && qobject_cast<QDialog*>(w) && !isMainWindow(ui, w)) return w;
  }
  return active;
}

}  // namespace

void closeSecondaryForms(clientUI& ui) {
  if (!ui.mw) return;
  for (int i = 0; i < kMaxSecondaryForms; ++i) {
    QWidget* form = innermostForm(ui);
    if (!form || isMainWindow(ui, form)) return;
    std::string title = form->windowTitle().toStdString();
    if (auto* dialog = qobject_cast<QDialog*>(form)) {
      dialog->reject();
    } else {
      form->close();
    }
    diagnosticLogf("revoked account closed secondary window %q", title);
  }
}

}  // namespace tessaline
