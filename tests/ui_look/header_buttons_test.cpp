/*
 * Checks the header buttons from the inside out: the square left for the icon, the two ways of
 * turning a picture into a silhouette, the loading of the embedded pictures, and the unread badge
 * on a whole button. The bitmap tests encode tiny images as PNG and pass them through the real
 * decoder, then read single pixels of the cropped result. Since cropping shifts coordinates, each
 * expected position is relative to the first kept column and row.
 */
#include <gtest/gtest.h>

#include <QPainter>

#include "tests/ui_look/look_fixture.h"
#include "tests/uitest/uitest.h"
#include "vpn/client/cmd/tessaline/ui/headercontrols_windows.h"
#include "vpn/client/cmd/tessaline/ui/headericons_windows.h"
#include "vpn/client/cmd/tessaline/ui/smoothimage_windows.h"
#include "vpn/client/cmd/tessaline/ui/theme_windows.h"

namespace {

using namespace tessaline;
using look_test::near;
using look_test::pngOf;

TEST(HeaderButtonsTest, TheIconSquareSitsSevenPixelsInside) {
  QImage canvas(60, 44, QImage::Format_ARGB32_Premultiplied);
  QPainter p(&canvas);
  auto square = paintHeaderButtonSurface(p, QRect(0, 0, 44, 44), QRect(0, 0, 44, 44), nullptr);
  ASSERT_TRUE(square.ok());
  EXPECT_EQ(*square, QRect(7, 7, 30, 30));
  // The side comes from the shorter dimension: 44 - 2 * 7 = 30. The spare width is split evenly,
  // which puts the left edge at (60 - 30) / 2 = 15.
  square = paintHeaderButtonSurface(p, QRect(0, 0, 60, 44), QRect(0, 0, 60, 44), nullptr);
  ASSERT_TRUE(square.ok());
  EXPECT_EQ(*square, QRect(15, 7, 30, 30));
  EXPECT_EQ(canvas.pixelColor(1, 1), toQColor(headerColor));
}

// Light, nearly grey pixels become the silhouette, with an alpha that grows
// from lightness 150 to 255; the rest goes and the result is cut to size.
TEST(HeaderButtonsTest, SilhouettesAreCutOutOfTiles) {
  QImage tile(10, 6, QImage::Format_RGBA8888);
  tile.fill(QColor(0x1E, 0x29, 0x3B));
  tile.setPixelColor(2, 1, QColor(255, 255, 255));
  tile.setPixelColor(3, 1, QColor(200, 200, 200));
  tile.setPixelColor(4, 1, QColor(150, 150, 150));
  tile.setPixelColor(5, 3, QColor(255, 100, 100));       // light but coloured
  tile.setPixelColor(6, 3, QColor(255, 255, 255, 128));  // premultiplied, too dark
  // Slightly coloured, with a spread of 20 between its channels, yet still near enough to grey to
  // be kept. It also fixes the right and bottom edge of the crop.
  tile.setPixelColor(4, 2, QColor(230, 240, 250, 255));
  auto icon = headerBitmap(pngOf(tile));
  ASSERT_TRUE(icon.ok());
  const QImage& s = (*icon)->source;
  ASSERT_EQ(s.size(), QSize(3, 2)) << "cut to x 2..4, y 1..2";
  EXPECT_EQ(s.pixelColor(0, 0), QColor(0xF4, 0xF7, 0xFB, 255));
  // 38250 is 150 * 255 and 105 is 255 - 150, so lightness 150 maps to alpha 0 and 255 to 255. For
  // 200 the integer result is 12750 / 105 = 121.
  EXPECT_EQ(s.pixelColor(1, 0).alpha(), (200 * 255 - 38250) / 105);
  EXPECT_EQ(s.pixelColor(2, 0).alpha(), 0);
  // Crop pixel (2, 1) is tile pixel (4, 2). Its lowest channel, 230, serves as the lightness:
  // 20400 / 105 = 194.
  EXPECT_EQ(s.pixelColor(2, 1).alpha(), (230 * 255 - 38250) / 105);

  // With no light pixel there is no box to crop to, so the picture keeps its 8 x 8 size and turns
  // fully transparent.
  QImage dark(8, 8, QImage::Format_RGBA8888);
  dark.fill(QColor(20, 20, 20));
  auto none = headerBitmap(pngOf(dark));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ((*none)->source.size(), QSize(8, 8)) << "nothing to cut";
  EXPECT_EQ((*none)->source.pixelColor(3, 3).alpha(), 0);
}

TEST(HeaderButtonsTest, TheMonochromeVariantKeepsTheShape) {
  QImage symbol(6, 6, QImage::Format_RGBA8888);
  symbol.fill(Qt::transparent);
  symbol.setPixelColor(1, 2, QColor(0, 0, 0, 200));
  symbol.setPixelColor(4, 3, QColor(0, 0, 0, 255));
  // This variant takes the shape from the alpha channel, so black pixels survive here although the
  // lightness rule would drop them.
  auto half = monochromeHeaderBitmap(pngOf(symbol), 0x1E, 0x29, 0x3B, 128);
  ASSERT_TRUE(half.ok());
  const QImage& s = (*half)->source;
  // The two marks span x 1..4 and y 2..3, hence 4 x 2.
  ASSERT_EQ(s.size(), QSize(4, 2));
  // The pixel's own alpha is scaled by the requested one: 200 * 128 / 255 = 100, and a solid pixel
  // gets exactly 128.
  EXPECT_EQ(s.pixelColor(0, 0), QColor(0x1E, 0x29, 0x3B, 200 * 128 / 255));
  EXPECT_EQ(s.pixelColor(3, 1), QColor(0x1E, 0x29, 0x3B, 128));
  EXPECT_EQ(s.pixelColor(1, 0).alpha(), 0);
}

TEST(HeaderButtonsTest, TheEmbeddedIconsAndAFailingOne) {
  clientUI ui;
  // The loader returns an error value, so false is success.
  ASSERT_FALSE(loadHeaderIcons(ui));
  EXPECT_LT(ui.accountIcon->source.width(), 400) << "only the person of the wide tile";
  EXPECT_EQ(ui.speedTestIconLight->source.pixelColor(ui.speedTestIconLight->source.width() / 2,
                                                     ui.speedTestIconLight->source.height() - 3),
            QColor(0xF4, 0xF7, 0xFB));
  clientUI broken;
  headerPictures p = embeddedHeaderPictures();
  std::vector<uint8_t> junk{1, 2, 3};
  p.settings = junk;
  // Settings fails after account and support are loaded; the speed test icons come later in the
  // order and stay empty although their pictures are fine.
  EXPECT_TRUE(loadHeaderIconsFrom(broken, p));
  EXPECT_TRUE(broken.accountIcon && broken.supportIcon);
  EXPECT_FALSE(broken.settingsIcon || broken.speedTestIconLight || broken.speedTestIconDark);
}

// The unread badge: absent at 0, a red circle of at least 16 pixels in the
// icon's upper right corner, "9+" above nine.
TEST(HeaderButtonsTest, TheSupportBadge) {
  EXPECT_EQ(supportBadgeText(3), "3");
  EXPECT_EQ(supportBadgeText(9), "9");
  EXPECT_EQ(supportBadgeText(12), "9+");
  clientUI ui;
  look_test::loadAllIcons(ui);
  headerButton button(ui, paintSupportButton, "Техническая поддержка", nullptr);
  button.setFixedSize(52, 52);
  ui.supportBtn = &button;
  // Renders the button anew on each call, so a changed unread count shows without an explicit
  // repaint. QRect's bottom() and right() are the last pixels inside, hence <= in both loops.
  auto reds = [&](QRect area) {
    QImage img = tessaline::uitest::grab(&button);
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
      for (int x = area.left(); x <= area.right(); ++x) {
        if (near(img.pixelColor(x, y), QColor(0xEF, 0x44, 0x44), 6)) ++n;
      }
    }
    return n;
  };
  // 52 wide: the icon square is 38 at (7, 7), the badge 16 at (29, 7).
  QRect badge(29, 7, 16, 16);
  EXPECT_EQ(reds(badge), 0);
  ui.supportUnread = 3;
  int three = reds(badge);
  // A full circle 16 pixels wide covers about 200 pixels; the digit and the smoothed edge take
  // some, so the bound is loose.
  EXPECT_GT(three, 80);
  EXPECT_EQ(reds(QRect(0, 0, 52, 52)), three) << "nothing red outside the badge";
  EXPECT_EQ(button.toolTip(), "Техническая поддержка");
  EXPECT_EQ(button.accessibleName(), "Техническая поддержка");
  // The button is destroyed before ui, being declared later; clearing the pointer keeps ui from
  // holding a dangling one meanwhile.
  ui.supportBtn = nullptr;
}

}  // namespace
