/*
 * Exercises the power button as a live widget: its pictures, pulse, focus ring, presses, and the
 * hint and accessible name derived from the client state. Tests change fields of that state or
 * call setPowerState, then grab the button and probe pixels, or send input and count calls of
 * onPress. The pulse runs on a tick source moved by hand, so no test waits for real periods. The
 * fixed 112 x 112 size makes (56, 56) the centre that the probe points are measured from.
 */
#include <gtest/gtest.h>

#include <QAccessible>
#include <QAccessibleActionInterface>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QTest>
#include <QVBoxLayout>

#include "platform/win/winuser.h"
#include "tests/ui_look/look_fixture.h"
#include "tests/uitest/uitest.h"
#include "vpn/client/cmd/tessaline/ui/powerbutton_windows.h"
#include "vpn/client/cmd/tessaline/ui/powericons_windows.h"
#include "vpn/client/cmd/tessaline/ui/smoothimage_windows.h"
#include "vpn/client/cmd/tessaline/ui/window_handle_windows.h"

namespace {

using namespace tessaline;
using look_test::near;
using look_test::over;

// A window as the connection card holds it: something before the button to
// tab from, the button, the hint under it.
class PowerButtonTest : public ::testing::Test {
 protected:
  // The edit field is created before the button, which puts it first in the tab order; the focus
  // test tabs from one to the other. The hint label has to be registered in ui_ for the
  // presentation code to update it.
  void SetUp() override {
    look_test::loadAllIcons(ui_);
    auto* layout = new QVBoxLayout(&window_);
    edit_ = new QLineEdit(&window_);
    layout->addWidget(edit_);
    button_ = powerAction(ui_, &window_);
    layout->addWidget(button_);
    ui_.powerHint = new QLabel("Подключить VPN", &window_);
    layout->addWidget(ui_.powerHint);
    button_->onPress = [this] { ++presses_; };
  }
  // Ends the ticker while ui_ and the widgets still exist, also when a test failed halfway through
  // the animation.
  void TearDown() override { stopPowerAnimation(ui_); }

  QImage picture() { return tessaline::uitest::grab(button_); }
  // A point inside the disc of a filled picture, outside its symbol; on the
  // ring of the outline one.
  QColor discPixel() { return picture().pixelColor(56, 90); }
  // 40 pixels below the centre, against 34 for the disc probe, because the off picture is an
  // outline and its colour lies further out.
  QColor ringPixel() { return picture().pixelColor(56, 96); }

  // Declared before the window on purpose: members are destroyed in reverse order, so the button,
  // a child of window_, goes before the state it refers to.
  clientUI ui_;
  QWidget window_;
  QLineEdit* edit_;
  powerButton* button_;
  int presses_ = 0;
};

TEST_F(PowerButtonTest, PicturesOfEachStateAtTheirSize) {
  EXPECT_EQ(ui_.powerWidget, button_);
  // Equal minimum and maximum fix the size, so no layout can stretch the button and move the probe
  // points.
  EXPECT_EQ(button_->minimumSize(), QSize(112, 112));
  EXPECT_EQ(button_->maximumSize(), QSize(112, 112));
  tessaline::uitest::showAndWait(&window_);
  QColor surface = toQColor(surfaceColor);
  EXPECT_TRUE(near(ringPixel(), QColor(0x7D, 0x87, 0x96), 12)) << ringPixel().name().toStdString();
  EXPECT_EQ(ui_.powerOffIcon->cachedWidth(), 108) << "112 x 108 / 112";
  struct Row {
    powerVisualState state;
    bool pulse;
    QColor expected;
  };
  const QColor amber(0xE5, 0xA8, 0x24);
  // The dim phase is the same amber at alpha 190 over the card. With a white card the expected
  // colour is (235, 190, 91), well beyond the tolerance of 3 from the bright (229, 168, 36).
  const Row rows[] = {
      {powerVisualState::waiting, true, amber},
      {powerVisualState::waiting, false, over(amber, 190, surface)},
      {powerVisualState::on, false, QColor(0x16, 0xA3, 0x4A)},
      {powerVisualState::failed, false, QColor(0xDC, 0x26, 0x26)},
  };
  for (const auto& r : rows) {
    ui_.powerPulse = r.pulse;
    setPowerState(ui_, r.state);
    EXPECT_TRUE(near(discPixel(), r.expected, 3))
        << static_cast<int>(r.state) << " " << discPixel().name().toStdString();
  }
}

// 200 x 120 draws the picture 115 x 115 at left 42 and top 2.
TEST_F(PowerButtonTest, TheSquareIsCentredAt108Of112) {
  powerButton wide(ui_, nullptr);
  // The button fixes its own size, so both limits have to be lifted before resize can take effect.
  wide.setMinimumSize(0, 0);
  wide.setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  wide.resize(200, 120);
  ui_.powerWidget = &wide;
  QImage got = tessaline::uitest::grab(&wide);
  // The expected image is drawn by the same icon at the worked-out place. The comparison can
  // therefore be exact, and tests placement and background, not the scaling. The shorter side
  // gives 120 * 108 / 112 = 115, and the offsets are 85 / 2 = 42 and 5 / 2 = 2.
  QImage want(200, 120, QImage::Format_ARGB32_Premultiplied);
  want.fill(toQColor(surfaceColor));
  {
    QPainter p(&want);
    ASSERT_FALSE(ui_.powerOffIcon->draw(p, QRect(42, 2, 115, 115)));
  }
  EXPECT_EQ(ui_.powerOffIcon->cachedWidth(), 115);
  // Images of different formats compare unequal, so the expected one is converted to the format of
  // the grab.
  EXPECT_EQ(got, want.convertToFormat(QImage::Format_ARGB32));
  // The local button is about to be destroyed; the fixture's own goes back into the client state.
  ui_.powerWidget = button_;
}

// Two pictures a tick apart differ only in the amber's alpha: the dim one is
// the bright one at 190/255 over the card.
TEST_F(PowerButtonTest, ThePulseAlternatesTheAmberAlpha) {
  auto ticks = std::make_shared<look_test::manualTicks>();
  // The source must be in place before the animation starts, or the ticker would run on real time.
  setPowerAnimationTicks(ticks);
  tessaline::uitest::showAndWait(&window_);
  setPowerState(ui_, powerVisualState::waiting);
  startPowerAnimation(ui_);
  startPowerAnimation(ui_);  // runs once
  // Once the ticker is blocked, the phase cannot change under the grab below.
  ASSERT_TRUE(ticks->waitUntilWaiting());
  QImage dim = picture();
  ticks->advance();
  // qWaitFor processes events while it waits, so a change handed over to the UI thread can arrive.
  ASSERT_TRUE(QTest::qWaitFor([&] { return ui_.powerPulse; }, 30000));
  QImage bright = picture();
  QColor surface = toQColor(surfaceColor);
  int differing = 0;
  for (int y = 0; y < 112; ++y) {
    for (int x = 0; x < 112; ++x) {
      QColor d = dim.pixelColor(x, y), b = bright.pixelColor(x, y);
      if (d != b) ++differing;
      // The bright picture over the card, at 190/255.
      QColor want = over(b, 190, surface);
      ASSERT_TRUE(near(d, want, 3))
          << x << "," << y << " " << d.name().toStdString() << " " << want.name().toStdString();
    }
  }
  // Out of 12544 pixels. Without this bound two blank pictures would pass the loop above.
  EXPECT_GT(differing, 5000);

  ASSERT_TRUE(ticks->waitUntilWaiting());
  setPowerState(ui_, powerVisualState::on);
  ticks->advance();
  // Returning here means the tick has been consumed. Processing events then delivers anything it
  // may have posted, so an unchanged pulse is a real result and not just an early look.
  ASSERT_TRUE(ticks->waitUntilWaiting());
  QCoreApplication::processEvents();
  EXPECT_TRUE(ui_.powerPulse) << "a tick outside the waiting state does nothing";
  stopPowerAnimation(ui_);
  EXPECT_FALSE(ui_.powerAnimationStop);
  // The tick source is set outside the fixture, so it is cleared here for the tests that follow.
  setPowerAnimationTicks(nullptr);
}

TEST_F(PowerButtonTest, TheFocusRingFollowsKeyboardNavigationOnly) {
  tessaline::uitest::showAndWait(&window_);
  // The left edge of the button at half height, where the ring passes and the disc does not reach.
  auto ringAt = [&] { return picture().pixelColor(3, 56); };
  QColor surface = toQColor(surfaceColor);
  tessaline::uitest::click(button_);
  EXPECT_EQ(presses_, 1);
  // The click does move the focus, so the absent ring is a decision about drawing and not a lack
  // of focus.
  EXPECT_TRUE(button_->hasFocus());
  EXPECT_EQ(ringAt(), surface) << "a click shows no ring";
  edit_->setFocus();
  tessaline::uitest::keyClick(edit_, Qt::Key_Tab);
  ASSERT_TRUE(button_->hasFocus());
  EXPECT_TRUE(near(ringAt(), toQColor(accentColor), 40)) << ringAt().name().toStdString();
  tessaline::uitest::click(button_);
  EXPECT_EQ(ringAt(), surface) << "pointing hides it again";
}

TEST_F(PowerButtonTest, PressesThatCountAndThatDoNot) {
  tessaline::uitest::showAndWait(&window_);
  QPoint inside = button_->rect().center();
  QTest::mousePress(button_, Qt::LeftButton, {}, inside);
  // x = 130 is beyond the button's width of 112.
  QTest::mouseRelease(button_, Qt::LeftButton, {}, QPoint(130, 50));
  EXPECT_EQ(presses_, 0) << "released outside";
  button_->setEnabled(false);
  // The disabled button does not take the press, so the release after enabling has no press to
  // complete.
  QTest::mousePress(button_, Qt::LeftButton, {}, inside);
  button_->setEnabled(true);
  QTest::mouseRelease(button_, Qt::LeftButton, {}, inside);
  EXPECT_EQ(presses_, 0) << "pressed while disabled";
  tessaline::uitest::click(button_, Qt::RightButton);
  EXPECT_EQ(presses_, 0);

  button_->setFocus();
  // Each keyClick is a press and a release and must count once, which gives three presses for the
  // three keys.
  for (int key : {Qt::Key_Return, Qt::Key_Space, Qt::Key_Enter}) {
    tessaline::uitest::keyClick(button_, key);
  }
  EXPECT_EQ(presses_, 3);
  // A press is counted only when the button saw both halves of the key stroke.
  QTest::keyRelease(button_, Qt::Key_Return);
  EXPECT_EQ(presses_, 3) << "a release whose press it never saw";
}

// Enter closes a box on its press; its release then reaches the focused power
// button, which must not take it for a press (the theme box shows exactly
// while a tunnel is up).
TEST_F(PowerButtonTest, TheEnterThatClosedABoxDoesNotPressTheButton) {
  tessaline::uitest::showAndWait(&window_);
  button_->setFocus();
  // Arranged in advance because MessageBoxW blocks until the box closes. The handler sends the key
  // press alone; the test sends the release itself further down.
  winsim::desktop::driveNextMessageBox(
      [](QMessageBox& box) { QTest::keyPress(&box, Qt::Key_Return); });
  EXPECT_EQ(win::MessageBoxW(hwndOf(&window_), u"Тема сохранена.", u"Тема Korvestane", 64),
            win::IDOK);
  // The owner is active again, its focus where it was.
  window_.activateWindow();
  // hasFocus() is true only in the active window, so activation is awaited before the focus is
  // checked.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&window_));
  ASSERT_TRUE(button_->hasFocus());
  QTest::keyRelease(button_, Qt::Key_Return);
  EXPECT_EQ(presses_, 0);
  // A complete stroke still counts, so the stray release has not left the button ignoring keys.
  tessaline::uitest::keyClick(button_, Qt::Key_Return);
  EXPECT_EQ(presses_, 1);
}

TEST_F(PowerButtonTest, HintAndAccessibleNameFollowTheClientState) {
  struct Row {
    const char* name;
    std::function<void(clientUI&)> set;
    const char* hint;
    const char* accessible;
    colorRef colour;
  };
  int dummy = 0;
  // Built on an empty owner: the pointer is non-null, so the client looks connected, but nothing
  // is freed at the end. It must not be read through.
  auto someTunnel =
      std::shared_ptr<tunnel>(std::shared_ptr<int>(), reinterpret_cast<tunnel*>(&dummy));
  const Row rows[] = {
      {"off", [](clientUI&) {}, "Подключить VPN", "Подключить VPN", mutedTextColor},
      {"pending", [](clientUI& u) { u.connectionCancel = newStopSignal(); }, "Отменить",
       "Отменить подключение VPN", warningColor},
      {"waiting", [](clientUI& u) { u.powerState = powerVisualState::waiting; }, "Подождите…",
       "VPN: выполняется операция", warningColor},
      {"busy", [](clientUI& u) { u.busy = true; }, "Подождите…", "VPN: выполняется операция",
       warningColor},
      {"failed", [](clientUI& u) { u.powerState = powerVisualState::failed; }, "Повторить",
       "Повторить подключение VPN", errorColor},
      {"active", [&](clientUI& u) { u.active = someTunnel; }, "Отключиться", "Отключиться от VPN",
       disconnectColor},
      {"retry",
       [&](clientUI& u) {
         // Three conditions hold at once, a tunnel, a pending signal and the retry flag, and the
         // retry wording must win over the other two.
         u.active = someTunnel;
         u.disconnectRetry = true;
         u.connectionCancel = newStopSignal();
       },
       "Повторить отключение", "Повторить отключение VPN", errorColor},
  };
  std::vector<std::string> announced;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Every field a row may set is cleared first, so a row does not depend on the ones before it.
    ui_.active.reset();
    ui_.connectionCancel = {};
    ui_.busy = ui_.disconnectRetry = false;
    ui_.powerState = powerVisualState::off;
    r.set(ui_);
    refreshPowerPresentation(ui_);
    // The second refresh changes nothing, so it must not add an announcement to the recorded list.
    refreshPowerPresentation(ui_);
    EXPECT_EQ(ui_.powerHint->text().toStdString(), r.hint);
    EXPECT_EQ(ui_.powerHint->palette().color(QPalette::WindowText), toQColor(r.colour));
    auto state = winsim::desktop::windowStateOf(hwndOf(button_));
    EXPECT_EQ(state.accessibleName, r.accessible);
    // Neighbouring rows with the same name are merged: waiting and busy share one, so seven rows
    // give six names.
    if (announced.empty() || announced.back() != r.accessible) announced.push_back(r.accessible);
  }
  // One announcement per change of the name, none for a name that stays.
  announced.erase(announced.begin());  // the first name is the button's own
  // With the first name dropped, five changes remain, and they must have been announced in exactly
  // this order.
  EXPECT_EQ(winsim::desktop::windowStateOf(hwndOf(button_)).nameChanges, announced);
  // Drops the made-up tunnel before the accessible press and the teardown.
  ui_.active.reset();

  QAccessibleInterface* a = QAccessible::queryAccessibleInterface(button_);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->role(), QAccessible::Button);
  ASSERT_NE(a->actionInterface(), nullptr);
  EXPECT_EQ(a->actionInterface()->actionNames(),
            QStringList{QAccessibleActionInterface::pressAction()});
  EXPECT_EQ(a->actionInterface()->localizedActionName(QAccessibleActionInterface::pressAction()),
            "Нажать");
  // The press offered to assistive tools ends in the same onPress as the mouse and the keys.
  a->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
  EXPECT_EQ(presses_, 1);
}

TEST_F(PowerButtonTest, APictureThatDoesNotDecodeStopsTheLoading) {
  clientUI fresh;
  powerPictures p = embeddedPowerPictures();
  // Just the first four bytes of a PNG signature: it starts like a picture but cannot be decoded.
  std::vector<uint8_t> broken{0x89, 'P', 'N', 'G'};
  p.on = broken;
  // The load order is off, both waiting pictures, on, failed. Pictures before the broken one stay
  // loaded, and the failed icon is left empty although its own data is good.
  EXPECT_TRUE(loadPowerIconsFrom(fresh, p));
  EXPECT_TRUE(fresh.powerOffIcon && fresh.powerWaitingDimIcon && fresh.powerWaitingIcon);
  // The dim phase is an icon of its own with a fixed opacity, the same 190 that the pulse test
  // blends with.
  EXPECT_EQ(fresh.powerWaitingDimIcon->opacity, 190);
  EXPECT_FALSE(fresh.powerOnIcon);
  EXPECT_FALSE(fresh.powerFailedIcon);
}

}  // namespace
