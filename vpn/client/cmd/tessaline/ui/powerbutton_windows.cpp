/*
 * Draws the round power button, turns clicks, keys and accessibility actions into one onPress
 * call, and keeps its hint and spoken name in step with the connection. onPress leads to
 * togglePower; the outcome comes back through setPowerState, which stores the state, repaints and
 * refreshes the texts. While the state is waiting, a ticker flips powerPulse, and the painter
 * switches between two icons. The ticker must be stopped before the client state goes.
 */
#include "vpn/client/cmd/tessaline/ui/powerbutton_windows.h"

#include <map>
#include <mutex>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>

#include "platform/win/winuser.h"
#include "vpn/client/cmd/tessaline/ui/controller_windows.h"
#include "vpn/client/cmd/tessaline/ui/smoothimage_windows.h"
#include "vpn/client/cmd/tessaline/ui/ui_sync_windows.h"
#include "vpn/client/cmd/tessaline/ui/window_handle_windows.h"

namespace tessaline {
namespace {

constexpr int kSide = 112;
// Time between two flips, so a full cycle of bright and dim takes 1.52 seconds.
constexpr auto kPulse = std::chrono::milliseconds(760);
// WM_CHANGEUISTATE with UIS_SET and UISF_HIDEFOCUS.
constexpr win::WPARAM kHideFocusCues = 0x00010001;

std::mutex& ticksMu() {
  static std::mutex mu;
  return mu;
}
// Hold ticksMu while using the returned reference, since setPowerAnimationTicks can replace the
// pointer.
std::shared_ptr<tickSource>& animationTicks() {
  static std::shared_ptr<tickSource> ticks = realTicks();
  return ticks;
}

// A push button to assistive technology, whose one action is "Нажать".
class powerAccessible : public QAccessibleWidget {
 public:
  explicit powerAccessible(powerButton* button)
      : QAccessibleWidget(button, QAccessible::Button), button_(button) {}
  QStringList actionNames() const override { return {pressAction()}; }
  QString localizedActionName(const QString& action) const override {
    return action == pressAction() ? QStringLiteral("Нажать")
                                   : QAccessibleWidget::localizedActionName(action);
  }
  // Checks the same conditions as a click, so assistive technology cannot press a disabled button.
  void doAction(const QString& action) override {
    if (action == pressAction() && button_->isEnabled() && button_->onPress) button_->onPress();
  }

 private:
  powerButton* button_;
};

// Null for other objects lets Qt go on to its other accessibility factories.
QAccessibleInterface* accessibleFor(const QString&, QObject* object) {
  auto* button = dynamic_cast<powerButton*>(object);
  return button ? new powerAccessible(button) : nullptr;
}

void installAccessibility() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  QAccessible::installFactory(accessibleFor);
}

// Repaints the whole widget when focus comes or goes, because the focus outline is part of its
// picture. The event is passed on, and watched must be a widget, as it is cast unchecked.
class focusInvalidation : public QObject {
 public:
  using QObject::QObject;
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
      win::InvalidateRect(hwndOf(static_cast<QWidget*>(watched)), nullptr, win::TRUE);
    }
    return false;
  }
};

bool isPressKey(int key) {
  return key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space;
}

}  // namespace

powerButton::powerButton(clientUI& ui, QWidget* parent) : QWidget(parent), ui_(ui) {
  onPress = [this] { togglePower(ui_); };
  setMinimumSize(kSide, kSide);
  setMaximumSize(kSide, kSide);
  // Only Tab gives the focus by itself; a left press takes it explicitly.
  setFocusPolicy(Qt::TabFocus);
  // Qt no longer clears the background, so the painter has to fill the whole update rectangle
  // itself, as paintPowerButton does.
  setAttribute(Qt::WA_OpaquePaintEvent);
  // Before the name: naming the widget already makes its accessibility
  // object, which must be the button's.
  installAccessibility();
  setAccessibleName("Подключить VPN");
}

powerButton::~powerButton() {
  // A newer button may already have taken the place in ui, and its pointer must stay.
  if (ui_.powerWidget == this) ui_.powerWidget = nullptr;
}

void powerButton::paintEvent(QPaintEvent* event) {
  QPainter painter(this);
  (void)paintPowerButton(ui_, painter, event->rect());
}

void powerButton::resizeEvent(QResizeEvent*) {
  update();
}

void powerButton::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton || !isEnabled()) return;
  pressed_ = true;
  focusPowerActionFromPointer(this);
}

// Counts as a press only if the left button also went down here and is released inside, so
// dragging off the button cancels. pressed_ is cleared before onPress runs.
void powerButton::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) return;
  bool wasPressed = pressed_;
  pressed_ = false;
  QPoint at = event->position().toPoint();
  if (wasPressed && isEnabled() && rect().contains(at) && onPress) onPress();
}

void powerButton::keyPressEvent(QKeyEvent* event) {
  if (!isPressKey(event->key())) return QWidget::keyPressEvent(event);
  if (!event->isAutoRepeat() && isEnabled()) keyDown_ = event->key();
}

// Acts only when the same key went down here, so a Space pressed in another widget and released in
// this one does nothing. With Space and then Enter held, releasing Space clears keyDown_, and the
// release of Enter has no effect either.
void powerButton::keyReleaseEvent(QKeyEvent* event) {
  if (!isPressKey(event->key())) return QWidget::keyReleaseEvent(event);
  if (event->isAutoRepeat()) return;
  bool sawPress = keyDown_ == event->key();
  keyDown_ = 0;
  if (sawPress && isEnabled() && onPress) onPress();
}

void powerButton::focusOutEvent(QFocusEvent* event) {
  // A key still held when focus leaves must not count as a press if it is released after focus
  // returns.
  keyDown_ = 0;
  QWidget::focusOutEvent(event);
}

powerButton* powerAction(clientUI& ui, QWidget* parent) {
  auto* button = new powerButton(ui, parent);
  ui.powerWidget = button;
  return button;
}

std::shared_ptr<smoothImage> selectedPowerIcon(const clientUI& ui) {
  switch (ui.powerState) {
    case powerVisualState::waiting:
      return ui.powerPulse ? ui.powerWaitingIcon : ui.powerWaitingDimIcon;
    case powerVisualState::on:
      return ui.powerOnIcon;
    case powerVisualState::failed:
      return ui.powerFailedIcon;
    default:
      return ui.powerOffIcon;
  }
}

bool powerFocusCueVisible(const clientUI& ui) {
  if (!ui.powerWidget || !ui.powerWidget->hasFocus()) return false;
  // The system's flag says whether focus outlines are hidden at present; having focus alone is not
  // enough to show one.
  win::LRESULT state = win::SendMessageW(hwndOf(ui.powerWidget), win::WM_QUERYUISTATE, 0, 0);
  return !(state & win::UISF_HIDEFOCUS);
}

base::Error paintPowerButton(clientUI& ui, QPainter& canvas, const QRect& update) {
  if (!canvas.isActive()) return base::newError("paint power button: the canvas is not painting");
  // Without a widget the update rectangle stands in for the button's area.
  QRect client = ui.powerWidget ? ui.powerWidget->rect() : update;
  canvas.fillRect(update, toQColor(surfaceColor));
  int side = std::min(client.width(), client.height());
  if (side <= 0) return base::Error();
  // A failed icon is remembered and returned at the end, so the focus outline is still drawn.
  base::Error err;
  if (auto image = selectedPowerIcon(ui)) {
    // At the full side of 112 the icon is 108, which leaves 2 pixels on each edge. Multiplying
    // first keeps the integer division from giving 0.
    int size = side * 108 / 112;
    QRect square(client.x() + (client.width() - size) / 2,
                 client.y() + (client.height() - size) / 2, size, size);
    err = image->draw(canvas, square);
  }
  if (powerFocusCueVisible(ui)) {
    canvas.save();
    canvas.setRenderHint(QPainter::Antialiasing);
    QPen pen(toQColor(accentColor), 2);
    pen.setCosmetic(true);
    canvas.setPen(pen);
    canvas.setBrush(Qt::NoBrush);
    canvas.drawRoundedRect(
        QRect(client.x() + 3, client.y() + 3, client.width() - 7, client.height() - 7), 6, 6);
    canvas.restore();
  }
  return err;
}

void setPowerState(clientUI& ui, powerVisualState state) {
  // Stored first, because refreshPowerPresentation reads it to choose the texts.
  ui.powerState = state;
  if (ui.powerWidget) win::InvalidateRect(hwndOf(ui.powerWidget), nullptr, win::TRUE);
  refreshPowerPresentation(ui);
}

// The order decides. An active tunnel comes first, so one that is reconnecting, and therefore
// waiting, still offers to disconnect; an attempt that can be cancelled comes before the plain
// wait message.
powerPresentation powerActionPresentation(const clientUI& ui) {
  if (ui.active && ui.disconnectRetry) {
    return {"Повторить отключение", "Повторить отключение VPN", errorColor};
  }
  if (ui.active) return {"Отключиться", "Отключиться от VPN", disconnectColor};
  if (ui.connectionCancel) return {"Отменить", "Отменить подключение VPN", warningColor};
  if (ui.busy || ui.powerState == powerVisualState::waiting) {
    return {"Подождите…", "VPN: выполняется операция", warningColor};
  }
  if (ui.powerState == powerVisualState::failed) {
    return {"Повторить", "Повторить подключение VPN", errorColor};
  }
  return {"Подключить VPN", "Подключить VPN", mutedTextColor};
}

void refreshPowerPresentation(clientUI& ui) {
  powerPresentation p = powerActionPresentation(ui);
  if (ui.powerHint) {
    ui.powerHint->setText(QString::fromStdString(p.hint));
    QPalette palette = ui.powerHint->palette();
    palette.setColor(QPalette::WindowText, toQColor(p.hintColor));
    ui.powerHint->setPalette(palette);
    win::InvalidateRect(hwndOf(ui.powerHint), nullptr, win::TRUE);
  }
  if (ui.powerWidget) {
    QString name = QString::fromStdString(p.accessibleName);
    // A name that stays is not announced again.
    if (ui.powerWidget->accessibleName() != name) {
      ui.powerWidget->setAccessibleName(name);
      win::NotifyWinEvent(win::EVENT_OBJECT_NAMECHANGE, hwndOf(ui.powerWidget), win::OBJID_CLIENT,
                          win::CHILDID_SELF);
    }
  }
}

// Null brings the real ticks back. An animation already running keeps the source it started with.
void setPowerAnimationTicks(std::shared_ptr<tickSource> ticks) {
  std::lock_guard lock(ticksMu());
  animationTicks() = ticks ? std::move(ticks) : realTicks();
}

void startPowerAnimation(clientUI& ui) {
  // A second call while the animation runs must not start another ticker, or the pulse would flip
  // twice as often.
  if (ui.powerAnimationStop) return;
  ui.powerAnimationStop = newStopSignal();
  base::ContextPtr stop = ui.powerAnimationStop.done;
  std::shared_ptr<tickSource> ticks;
  {
    std::lock_guard lock(ticksMu());
    ticks = animationTicks();
  }
  clientUI* state = &ui;
  startTicker(stop, kPulse, std::move(ticks), [stop, state] {
    // The ticker's callback only posts; the state is read and flipped inside the posted function.
    uiSynchronize([stop, state] {
      // Stopped before the client state goes, so a late tick never reaches it.
      if (stop->done()) return;
      if (!state->powerWidget || state->powerState != powerVisualState::waiting) return;
      state->powerPulse = !state->powerPulse;
      win::InvalidateRect(hwndOf(state->powerWidget), nullptr, win::TRUE);
    });
  });
}

void stopPowerAnimation(clientUI& ui) {
  closeAndClear(ui.powerAnimationStop);
}

void focusPowerActionFromPointer(QWidget* widget) {
  if (!widget) return;
  // Outlines are hidden before the focus moves, so a click does not make one appear.
  win::SendMessageW(hwndOf(widget->window()), win::WM_CHANGEUISTATE, kHideFocusCues, 0);
  widget->setFocus(Qt::MouseFocusReason);
  win::InvalidateRect(hwndOf(widget), nullptr, win::TRUE);
}

void hideAutomaticKeyboardFocusCue(QWidget* mainWindow) {
  if (!mainWindow) return;
  win::SendMessageW(hwndOf(mainWindow), win::WM_CHANGEUISTATE, kHideFocusCues, 0);
}

void attachActionFocusInvalidation(clientUI& ui) {
  // The update action is a widget whose first and only base is QWidget; its
  // class is declared in a folder of its own.
  for (QWidget* w :
       {static_cast<QWidget*>(ui.powerWidget), reinterpret_cast<QWidget*>(ui.updateBtn)}) {
    // The filter is a direct child of its widget, so finding one there means the work is done and
    // repeated calls add no second. The widget also deletes it.
    if (!w || w->findChild<focusInvalidation*>(QString(), Qt::FindDirectChildrenOnly)) continue;
    w->installEventFilter(new focusInvalidation(w));
  }
}

}  // namespace tessaline
