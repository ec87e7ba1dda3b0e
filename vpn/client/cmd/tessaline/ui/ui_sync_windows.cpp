/*
 * Queues functions onto the UI thread and ties each one to the message loop it was meant for.
 * Every loop start creates a fresh context and every end cancels it, so work queued for an ended
 * loop is dropped and cannot run in a later one.
 */
#include "vpn/client/cmd/tessaline/ui/ui_sync_windows.h"

#include <mutex>
#include <utility>

#include <QCoreApplication>
#include <QMetaObject>

namespace tessaline {
namespace {

struct loopState {
  std::mutex mu;
  base::ContextPtr context;
  std::function<void()> end;
};

loopState& loop() {
  static loopState* state = new loopState();
  return *state;
}

base::ContextPtr endedContext() {
  static base::ContextPtr ended = [] {
    auto [ctx, cancel] = base::withCancel(base::background());
    cancel();
    return ctx;
  }();
  return ended;
}

}  // namespace

void uiSynchronizeWithin(const base::ContextPtr& loopContext, std::function<void()> fn) {
  QCoreApplication* app = QCoreApplication::instance();
  // Checked here and again when the call is delivered, because the loop may end in between. A
  // dropped call is not reported.
  if (!fn || !app || !loopContext || loopContext->done()) return;
  QMetaObject::invokeMethod(
      app,
      [loopContext, fn = std::move(fn)] {
        if (!loopContext->done()) fn();
      },
      Qt::QueuedConnection);
}

void uiSynchronize(std::function<void()> fn) {
  uiSynchronizeWithin(uiLoopContext(), std::move(fn));
}

void uiLoopStarted() {
  auto [ctx, cancel] = base::withCancel(base::background());
  std::function<void()> previous;
  {
    std::lock_guard lock(loop().mu);
    previous = std::move(loop().end);
    loop().context = std::move(ctx);
    loop().end = std::move(cancel);
  }
  // Cancelled after the lock is released: anything it sets off that asks for uiLoopContext would
  // otherwise block on the same mutex.
  if (previous) previous();
}

void uiLoopEnded() {
  std::function<void()> end;
  {
    std::lock_guard lock(loop().mu);
    end = std::move(loop().end);
    // A moved-from function has no guaranteed value, so it is cleared explicitly and a second end
    // does nothing.
    loop().end = nullptr;
  }
  if (end) end();
}

bool uiLoopRunning() {
  return !uiLoopContext()->done();
}

base::ContextPtr uiLoopContext() {
  std::lock_guard lock(loop().mu);
  // Before the first start this yields an already cancelled context, so callers never get null.
  return loop().context ? loop().context : endedContext();
}

}  // namespace tessaline
