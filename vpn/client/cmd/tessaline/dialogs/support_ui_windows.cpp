#include "vpn/client/cmd/tessaline/dialogs/support_ui_windows.h"

#include <QEvent>
#include <QPointer>

#include "vpn/client/cmd/tessaline/ui/theme_windows.h"
#include "vpn/client/cmd/tessaline/ui/ui_sync_windows.h"
#include "vpn/client/cmd/tessaline/ui/window_handle_windows.h"

namespace tessaline {

supportDialog::supportDialog(QWidget* owner) : QDialog(owner) {
  setModal(true);
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  QPalette p = palette();
  p.setColor(QPalette::Window, toQColor(windowColor));
  p.setColor(QPalette::WindowText, toQColor(textColor));
  p.setColor(QPalette::Base, toQColor(inputColor));
  p.setColor(QPalette::Text, toQColor(textColor));
  setPalette(p);
  setAutoFillBackground(true);
  setFont(QFont("Segoe UI", 9));
}

bool supportDialog::event(QEvent* e) {
  bool handled = QDialog::event(e);
  switch (e->type()) {
    case QEvent::Show:
      applyWindowTheme(hwndOf(this), darkThemeActive);
      if (!shown_) {
        shown_ = true;
        if (onFirstShow) onFirstShow();
      }
      break;
    case QEvent::Move:
    case QEvent::Resize:
      if (shown_) applyWindowTheme(hwndOf(this), darkThemeActive);
      break;
    default:
      break;
  }
  return handled;
}

void postToWindow(const QPointer<QWidget>& alive, std::function<void()> fn) {
  uiSynchronize([alive, fn = std::move(fn)] {
    if (alive) fn();
  });
}

}  // namespace tessaline
