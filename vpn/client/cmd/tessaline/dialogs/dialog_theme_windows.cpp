/*
 * Keeps a dialog in the window theme by watching its move and resize events as an event filter.
 * Both lead to boundsChanged, which themes the native window, installs the list-box colours if
 * they are wanted and not yet held, and on its first pass also runs the one-time steps.
 */
#include "vpn/client/cmd/tessaline/dialogs/dialog_theme_windows.h"

#include <utility>

#include <QEvent>
#include <QTimer>
#include <QWidget>

#include "vpn/client/cmd/tessaline/ui/theme_windows.h"
#include "vpn/client/cmd/tessaline/ui/window_handle_windows.h"

namespace tessaline {

dialogThemeKeeper::dialogThemeKeeper(QWidget* dialog, options opts)
    : dialog_(dialog), opts_(std::move(opts)) {
  if (dialog) dialog->installEventFilter(this);
}

dialogThemeKeeper::~dialogThemeKeeper() {
  cleanUp();
}

void dialogThemeKeeper::cleanUp() {
  // The member is emptied before the call, so a second cleanUp, such as the destructor's, finds
  // nothing to run.
  if (auto cleanup = std::exchange(listColorCleanup_, nullptr)) cleanup();
}

bool dialogThemeKeeper::eventFilter(QObject* watched, QEvent* event) {
  if (watched == dialog_ && (event->type() == QEvent::Move || event->type() == QEvent::Resize)) {
    boundsChanged();
  }
  return QObject::eventFilter(watched, event);
}

void dialogThemeKeeper::boundsChanged() {
  if (!dialog_) return;
  applyWindowTheme(hwndOf(dialog_), darkThemeActive);
  if (opts_.listBoxColors && !listColorCleanup_) {
    listColorCleanup_ = installDarkListBoxColors(hwndOf(dialog_));
  }
  if (!std::exchange(first_, false)) return;
  if (opts_.queueAfterFirst) {
    QWidget* dialog = dialog_;
    // Tied to the dialog, so a dialog gone before the queue runs takes it along.
    QTimer::singleShot(0, dialog, [dialog] { applyWindowTheme(hwndOf(dialog), darkThemeActive); });
  }
  if (opts_.firstLayout) opts_.firstLayout();
}

}  // namespace tessaline
