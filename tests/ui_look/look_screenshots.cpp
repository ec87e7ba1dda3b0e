// A window of the look's widgets for the screenshots: the header band with
// its four buttons (the support one with a badge), the power button in each
// state with its hint, and the device icons of the account dialog.
#include <gtest/gtest.h>

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

#include "tests/ui_look/look_fixture.h"
#include "tests/uitest/uitest.h"
#include "vpn/client/cmd/tessaline/ui/deviceicons_windows.h"
#include "vpn/client/cmd/tessaline/ui/headercontrols_windows.h"
#include "vpn/client/cmd/tessaline/ui/powerbutton_windows.h"
#include "vpn/client/cmd/tessaline/ui/theme_windows.h"
#include "vpn/client/cmd/tessaline/ui/window_handle_windows.h"

namespace {

using namespace tessaline;

// A child widget does not paint its palette's window colour unless auto-fill is on. The colour is
// copied at this moment, so a later theme change does not reach the widget. Returns w so the call
// can wrap a new expression.
QWidget* filled(QWidget* w, colorRef colour) {
  QPalette p = w->palette();
  p.setColor(QPalette::Window, toQColor(colour));
  w->setPalette(p);
  w->setAutoFillBackground(true);
  return w;
}

// Paints one platform's icon straight from the shared client state. It keeps a reference to that
// state, so the state has to outlive the cell.
class deviceCell : public QWidget {
 public:
  deviceCell(clientUI& ui, devicePlatform platform, QWidget* parent)
      : QWidget(parent), ui_(ui), platform_(platform) {
    setFixedSize(40, 40);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    (void)paintPlatformIcon(ui_, p, rect(), platform_);
  }

 private:
  clientUI& ui_;
  devicePlatform platform_;
};

// Builds the whole scene in its constructor: icons first, then the widgets, then the client state,
// and last the power state that turns all this into a picture and a hint. All child widgets hang
// under content_, which lets the destructor remove them in one go before the state they refer to.
class lookShowcase : public QWidget {
 public:
  explicit lookShowcase(const std::string& state) : ui_(std::make_shared<clientUI>()) {
    look_test::loadAllIcons(*ui_);
    content_ = filled(new QWidget(this), windowColor);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(content_);
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(0, 0, 0, 16);
    column->setSpacing(14);

    auto* header = filled(new QWidget(content_), headerColor);
    auto* band = new QHBoxLayout(header);
    band->setContentsMargins(32, 18, 32, 18);
    band->addStretch();
    // Each entry ties a button to the client field that must point at it, using a pointer to
    // member, so one loop can create the button and register it.
    struct item {
      headerButton* clientUI::*field;
      headerPainter painter;
      const char* text;
    };
    for (const item& i : {item{&clientUI::speedTestBtn, paintSpeedTestButton,
                               "Диагностика скорости и качества связи"},
                          item{&clientUI::accountBtn, paintAccountButton, "Аккаунт"},
                          item{&clientUI::supportBtn, paintSupportButton, "Техническая поддержка"},
                          item{&clientUI::settingsBtn, paintSettingsButton, "Настройки"}}) {
      auto* b = new headerButton(*ui_, i.painter, i.text, header);
      b->setFixedSize(52, 52);
      (*ui_).*i.field = b;
      band->addWidget(b);
    }
    // A nonzero count makes the support button show its badge.
    ui_->supportUnread = 3;
    column->addWidget(header);

    auto* card = filled(new QWidget(content_), surfaceColor);
    card->setFixedSize(240, 180);
    auto* power = new QVBoxLayout(card);
    power->setSpacing(1);
    // powerAction also registers the button as ui_->powerWidget, which the pixel probes in the
    // test below rely on.
    power->addWidget(powerAction(*ui_, card), 0, Qt::AlignHCenter);
    ui_->powerHint = new QLabel(card);
    ui_->powerHint->setAlignment(Qt::AlignCenter);
    power->addWidget(ui_->powerHint);
    auto* row = new QHBoxLayout();
    row->setContentsMargins(32, 0, 32, 0);
    row->addWidget(card);
    auto* devices = filled(new QWidget(content_), surfaceColor);
    auto* icons = new QHBoxLayout(devices);
    for (auto p : {devicePlatform::windows, devicePlatform::android, devicePlatform::linuxOS,
                   devicePlatform::apple, devicePlatform::mobile, devicePlatform::other}) {
      icons->addWidget(new deviceCell(*ui_, p, devices));
    }
    row->addWidget(devices, 0, Qt::AlignTop);
    row->addStretch();
    column->addLayout(row);

    // Fixes the waiting picture in its bright phase. No animation is started here, so the
    // screenshot does not depend on timing.
    ui_->powerPulse = true;
    // The client state behind each picture: a tunnel up, a connect pending.
    if (state == "on")
      ui_->active = std::shared_ptr<tunnel>(ui_, reinterpret_cast<tunnel*>(&dummy_));
    // A live stop signal is what marks a connect as pending, which gives the hint its cancel
    // wording.
    if (state == "waiting") ui_->connectionCancel = newStopSignal();
    // Comes after active and connectionCancel are set, because the hint is worked out from them
    // and not just from the state passed here. A name other than the three tested falls back to
    // off.
    setPowerState(*ui_, state == "waiting"  ? powerVisualState::waiting
                        : state == "on"     ? powerVisualState::on
                        : state == "failed" ? powerVisualState::failed
                                            : powerVisualState::off);
    attachActionFocusInvalidation(*ui_);
    resize(620, 300);
    // hwndOf needs the native window, and the frame follows the flag of the theme chosen before
    // construction.
    applyWindowTheme(hwndOf(this), darkThemeActive);
  }
  // Members are destroyed before the QWidget base deletes its children, so without the explicit
  // delete the buttons and cells would outlive ui_ and hold dangling references.
  ~lookShowcase() override {
    // The widgets point at the client state: they go first.
    delete content_;
    // active shares ownership of ui_ itself, and ui_ holds active: a cycle that would keep the
    // client state alive for good unless it is broken here.
    ui_->active.reset();
  }
  clientUI& ui() { return *ui_; }

 private:
  std::shared_ptr<clientUI> ui_;
  QWidget* content_;
  // Only its address is used, as a non-null tunnel pointer for the "on" state. There is no tunnel
  // object behind it, so nothing may read through that pointer.
  int dummy_ = 0;
};

std::unique_ptr<QWidget> makeShowcase(const tessaline::uitest::shot& s) {
  return std::make_unique<lookShowcase>(s.state);
}

}  // namespace

// Registers the scene under one name with four states; each state string reaches the constructor
// through makeShowcase.
TESSALINE_SCREENSHOT(look_widgets, makeShowcase, "off", "waiting", "on", "failed");

namespace {

// The reviewed pictures, and exact probes of the palette at named points.
TEST(LookScreenshotsTest, TheWidgetsInBothThemes) {
  for (bool dark : {false, true}) {
    // Must precede the window: the constructor copies the current colours into palettes, so a
    // theme set afterwards would leave the old ones in place.
    tessaline::uitest::scopedTheme theme(dark);
    lookShowcase window("on");
    tessaline::uitest::showAndWait(&window);
    QImage img = tessaline::uitest::grab(&window);
    std::string name = std::string("look_widgets-on-") + (dark ? "dark" : "light") + ".png";
    tessaline::uitest::expectMatchesBaseline(img, "tests/ui_look/baselines/" + name);
    // The probes sit in layout margins, away from any widget: the header has 32 pixels at its left
    // and 18 above, and the column has 16 at the bottom.
    EXPECT_EQ(img.pixelColor(4, 4), toQColor(headerColor));
    EXPECT_EQ(img.pixelColor(4, img.height() - 4), toQColor(windowColor));
    // The button's square corner lies outside the round picture, so the card colour must show
    // through.
    QPoint power = window.ui().powerWidget->mapTo(&window, QPoint(2, 2));
    EXPECT_EQ(img.pixelColor(power), toQColor(surfaceColor));
    QPoint hint = window.ui().powerHint->mapTo(&window, QPoint(0, 0));
    EXPECT_EQ(window.ui().powerHint->text(), "Отключиться") << "the state the picture shows";
    EXPECT_EQ(window.ui().powerHint->palette().color(QPalette::WindowText),
              toQColor(disconnectColor));
    // The probe is 2 pixels below the button's top, so adding 110 gives the lower edge of a button
    // 112 pixels high.
    EXPECT_GE(hint.y(), power.y() + 110) << "the hint is under the button";
  }
}

}  // namespace
