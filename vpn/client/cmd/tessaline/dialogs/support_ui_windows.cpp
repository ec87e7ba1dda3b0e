#include "vpn/client/cmd/tessaline/dialogs/support_ui_windows.h"

#include <QEvent>
#include <QPointer>

#include <thread>

#include "base/utf16.h"
#include "platform/win/winuser.h"
#include "vpn/client/cmd/tessaline/common/account_json.h"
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

int supportMessageBox(QWidget* owner, const std::string& title, const std::string& text,
                      unsigned style) {
  // A text that is not UTF-8 still shows, with its bad bytes replaced.
  auto wide = [](const std::string& s) {
    return base::toUtf16(replaceInvalidUTF8(s)).valueOr(u"?");
  };
  std::u16string t = wide(title), x = wide(text);
  return win::MessageBoxW(hwndOf(owner), x.c_str(), t.c_str(), style);
}

void postToWindow(const QPointer<QWidget>& alive, std::function<void()> fn) {
  uiSynchronize([alive, fn = std::move(fn)] {
    if (alive) fn();
  });
}

void runInBackground(std::function<void()> work) {
  std::thread(std::move(work)).detach();
}

}  // namespace tessaline
