// The update action as a person uses it, and what it paints.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QImage>
#include <QPainter>
#include <QTest>

#include "tests/ui_update/ui_update_world.h"
#include "vpn/client/cmd/tessaline/ui/theme_windows.h"

namespace tessaline::testing {
namespace {

// A download that looks ready, so that the action's command shows: it
// starts the re-check, which the service then refuses (nothing published).
class UpdateAction : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the path is set and no file is written here; the action needs a path and a version, not
    // a real download.
    w.ui.updatePath = (w.root() / "Korvestane_VPN_1.1.0.exe").string();
    w.ui.pendingUpdate.LatestVersion = "1.1.0";
    w.ui.updateCard->show();
    w.ui.updateBtn->show();
    // A fixed size makes the click points below certain: (100, 20) is inside, and x = 230 is 30
    // past the right edge.
    w.ui.updateBtn->resize(200, 42);
  }
  void TearDown() override {
    // The re-check's outcome is in before the window goes.
    EXPECT_TRUE(w.waitFor([&] { return !w.ui.updatePreflightBusy; }));
  }
  // Read straight after an input event with no waiting between, so the flag has to be set before
  // the event handler returns.
  bool started() const { return w.ui.updatePreflightBusy; }

  updateWindow w;
};

TEST_F(UpdateAction, AClickInsideStartsTheUpdate) {
  QTest::mousePress(w.ui.updateBtn, Qt::LeftButton, {}, QPoint(100, 20));
  EXPECT_TRUE(w.ui.updateButtonDown);
  EXPECT_TRUE(w.ui.updateBtn->hasFocus());
  // The press only takes the focus and the pressed look; the release is what starts the update.
  EXPECT_FALSE(started());
  QTest::mouseRelease(w.ui.updateBtn, Qt::LeftButton, {}, QPoint(100, 20));
  EXPECT_FALSE(w.ui.updateButtonDown);
  EXPECT_TRUE(started());
}

TEST_F(UpdateAction, AReleaseOutsideStartsNothing) {
  QTest::mousePress(w.ui.updateBtn, Qt::LeftButton, {}, QPoint(100, 20));
  QTest::mouseRelease(w.ui.updateBtn, Qt::LeftButton, {}, QPoint(230, 20));
  EXPECT_FALSE(w.ui.updateButtonDown) << "the pressed look is gone";
  EXPECT_FALSE(started());
  // Both points are inside this time, so only the choice of button can keep the update from
  // starting.
  QTest::mousePress(w.ui.updateBtn, Qt::RightButton, {}, QPoint(100, 20));
  QTest::mouseRelease(w.ui.updateBtn, Qt::RightButton, {}, QPoint(100, 20));
  EXPECT_FALSE(started());
}

TEST_F(UpdateAction, APressWhileDisabledNeverStarts) {
  w.ui.updateBtn->setEnabled(false);
  QTest::mousePress(w.ui.updateBtn, Qt::LeftButton, {}, QPoint(100, 20));
  EXPECT_FALSE(w.ui.updateButtonDown);
  // Enabled again before the release, so the only thing missing is a press that counted.
  w.ui.updateBtn->setEnabled(true);
  QTest::mouseRelease(w.ui.updateBtn, Qt::LeftButton, {}, QPoint(100, 20));
  EXPECT_FALSE(started());
}

TEST_F(UpdateAction, EnterAndSpaceStartOnlyWhenEnabled) {
  w.ui.updateBtn->setFocus();
  w.ui.updateBtn->setEnabled(false);
  QTest::keyClick(w.ui.updateBtn, Qt::Key_Return);
  QTest::keyClick(w.ui.updateBtn, Qt::Key_Space);
  EXPECT_FALSE(started());
  w.ui.updateBtn->setEnabled(true);
  QTest::keyClick(w.ui.updateBtn, Qt::Key_Space);
  EXPECT_TRUE(started());
  // The first re-check has to end here, or the flag left by Space would make the check after
  // Return pass by itself.
  ASSERT_TRUE(w.waitFor([&] { return !w.ui.updatePreflightBusy; }));
  // Path and version are set afresh, so Return finds a download whatever the refused re-check left
  // behind.
  w.ui.updatePath = (w.root() / "again.exe").string();
  w.ui.pendingUpdate.LatestVersion = "1.1.0";
  QTest::keyClick(w.ui.updateBtn, Qt::Key_Return);
  EXPECT_TRUE(started());
}

TEST_F(UpdateAction, DeclaredForTheLayoutAndAssistiveTools) {
  auto* b = w.ui.updateBtn;
  // Equal minimum and maximum heights fix the height at 42, while the layout may choose a width
  // from 170 to 220.
  EXPECT_EQ(b->minimumSize(), QSize(170, 42));
  EXPECT_EQ(b->maximumSize(), QSize(220, 42));
  EXPECT_TRUE(b->focusPolicy() & Qt::TabFocus);
  EXPECT_EQ(b->accessibleName(), "Запустить обновление");
  auto* acc = QAccessible::queryAccessibleInterface(b);
  ASSERT_NE(acc, nullptr);
  EXPECT_EQ(acc->role(), QAccessible::Button);
  auto* actions = acc->actionInterface();
  ASSERT_NE(actions, nullptr);
  EXPECT_EQ(actions->actionNames(), QStringList{QAccessibleActionInterface::pressAction()});
  EXPECT_EQ(actions->localizedActionName(QAccessibleActionInterface::pressAction()), "Нажать");
}

TEST(UpdateActionPaint, GeometryAtEveryScale) {
  // Sizes are given for 96 DPI and scaled by dpi / 96: 18 x 144 / 96 = 27, and 14 becomes 21.
  EXPECT_EQ(updateActionScaled(18, 144), 27);
  EXPECT_EQ(updateActionScaled(14, 144), 21);
  EXPECT_EQ(updateActionFocusInset(330, 63, 144), 5) << "3 x 1.5 = 4.5 rounds to 5";
  EXPECT_EQ(updateActionScaled(18, 96), 18);
  EXPECT_EQ(updateActionScaled(18, 0), 18) << "no DPI counts as 96";
  // The plain inset of 3 on both sides would use up all 6 pixels of height; at most 2 leaves 2 or
  // more between the ring's edges.
  EXPECT_LE(updateActionFocusInset(200, 6, 96), 2) << "the ring never turns inside out";
  // A single pixel has no room for an inset, so it drops to 0 and not below.
  EXPECT_EQ(updateActionFocusInset(1, 1, 144), 0);
}

QImage paintAt(int width, int height, int dpi, bool enabled, bool pressed, bool focused) {
  QImage img(width, height, QImage::Format_RGB32);
  // Magenta marks what the painter did not touch; the caller looks for leftovers.
  img.fill(Qt::magenta);
  QPainter p(&img);
  base::Error err =
      paintUpdateActionAtDPI(p, img.rect(), img.rect(), dpi, "Обновить", enabled, pressed, focused);
  EXPECT_FALSE(err) << err.message();
  return img;
}

TEST(UpdateActionPaint, ColoursOfEachState) {
  // An RGB32 image gives its pixels back with full alpha, as QColor::rgb() does, so the two
  // compare directly.
  auto rgb = [](colorRef c) { return toQColor(c).rgb(); };
  // 330 x 63 at 144 DPI is the button's largest size, 220 x 42, times 1.5.
  QImage plain = paintAt(330, 63, 144, true, false, false);
  EXPECT_EQ(plain.pixel(0, 0), rgb(updateCardColor)) << "the corner shows the card";
  EXPECT_EQ(plain.pixel(20, 31), rgb(updateButtonColor));
  EXPECT_EQ(plain.pixel(329, 31), rgb(updateButtonColor)) << "the pill spans the bounds";
  // No magenta may be left anywhere: the painter has to fill the corners outside the pill too, not
  // rely on what lay beneath.
  for (int y = 0; y < plain.height(); ++y)
    for (int x = 0; x < plain.width(); ++x) ASSERT_NE(plain.pixel(x, y), QColor(Qt::magenta).rgb());

  QColor fill = toQColor(updateButtonColor);
  QImage pressed = paintAt(330, 63, 144, true, true, false);
  // Pressed is the fill at 88 percent for each channel in whole numbers, so 200 becomes 176 and
  // fractions are cut off.
  EXPECT_EQ(pressed.pixel(20, 31),
            QColor(fill.red() * 88 / 100, fill.green() * 88 / 100, fill.blue() * 88 / 100).rgb());
  // Pressed is passed as true as well, to show that the disabled look wins over it.
  QImage disabled = paintAt(330, 63, 144, false, true, false);
  EXPECT_EQ(disabled.pixel(20, 31), rgb(updateButtonDisabledColor));

  // The dotted ring runs 5 pixels in at 144 DPI, in the text colour.
  QImage focused = paintAt(330, 63, 144, true, false, true);
  int ringDots = 0;
  // Column 5 is the ring's left side, read on rows 20 to 42, clear of the rounded ends. The ring
  // is dotted, so only some of the 23 pixels carry its colour and four are enough.
  for (int y = 20; y < 43; ++y) ringDots += focused.pixel(5, y) == rgb(updateButtonTextColor);
  EXPECT_GT(ringDots, 3);
  // Column 2 lies between the pill's edge and the ring and must keep the plain fill.
  EXPECT_EQ(focused.pixel(2, 31), rgb(updateButtonColor)) << "nothing outside the ring";
}

}  // namespace
}  // namespace tessaline::testing
