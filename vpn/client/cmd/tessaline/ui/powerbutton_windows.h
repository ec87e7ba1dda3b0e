// The circular power button of the main windows: its picture, the hint under
// it and its accessible name tell the state; its press connects, cancels or
// disconnects.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <QRect>
#include <QWidget>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"
#include "vpn/client/cmd/tessaline/ui/theme_windows.h"
#include "vpn/client/cmd/tessaline/ui/ticker_windows.h"

class QPainter;

namespace tessaline {

class powerButton : public QWidget {
 public:
  powerButton(clientUI& ui, QWidget* parent);
  ~powerButton() override;
  // The press; togglePower unless replaced (tests count presses with it).
  std::function<void()> onPress;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  clientUI& ui_;
  bool pressed_ = false;
  // The key whose press this button saw, 0 for none: a release counts only
  // after its own press, so the Enter that closed a box over the window does
  // not press the button when its release arrives here.
  int keyDown_ = 0;
};

// The button, 112 x 112, stored in powerWidget.
powerButton* powerAction(clientUI& ui, QWidget* parent);
base::Error paintPowerButton(clientUI& ui, QPainter& canvas, const QRect& update);
std::shared_ptr<smoothImage> selectedPowerIcon(const clientUI& ui);
bool powerFocusCueVisible(const clientUI& ui);

void setPowerState(clientUI& ui, powerVisualState state);
struct powerPresentation {
  std::string hint;
  std::string accessibleName;
  colorRef hintColor;
};
powerPresentation powerActionPresentation(const clientUI& ui);
void refreshPowerPresentation(clientUI& ui);

// The pulse of the waiting picture, every 760 ms until stopped.
void startPowerAnimation(clientUI& ui);
void stopPowerAnimation(clientUI& ui);
// How the pulse waits; tests put in their own clock before starting it.
void setPowerAnimationTicks(std::shared_ptr<tickSource> ticks);

void focusPowerActionFromPointer(QWidget* widget);
// A window the program shows draws no focus ring until the user navigates
// with the keyboard.
void hideAutomaticKeyboardFocusCue(QWidget* mainWindow);
// The power button and the update action repaint when they gain or lose the
// focus, so their rings show and hide at once.
void attachActionFocusInvalidation(clientUI& ui);

}  // namespace tessaline
