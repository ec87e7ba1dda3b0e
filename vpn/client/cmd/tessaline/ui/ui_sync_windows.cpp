#include "vpn/client/cmd/tessaline/ui/ui_sync_windows.h"

#include <atomic>
#include <utility>

#include <QCoreApplication>
#include <QMetaObject>

namespace tessaline {
namespace {

std::atomic<bool>& loopRunning() {
  static std::atomic<bool> running{false};
  return running;
}

}  // namespace

void uiSynchronize(std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  if (!fn || !app || !loopRunning().load()) return;
  QMetaObject::invokeMethod(
      app,
      [fn = std::move(fn)] {
        if (loopRunning().load()) fn();
      },
      Qt::QueuedConnection);
}

void uiLoopStarted() {
  loopRunning().store(true);
}
void uiLoopEnded() {
  loopRunning().store(false);
}
bool uiLoopRunning() {
  return loopRunning().load();
}

}  // namespace tessaline
