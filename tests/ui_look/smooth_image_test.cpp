/*
 * Checks the smooth image helper: decoding from PNG bytes, scaling with a Catmull-Rom kernel,
 * fitting into a rectangle and applying an opacity. An image made by newSmoothPNG keeps its last
 * scaled bitmap, and the tests follow that cache through scalings(), cachedWidth() and
 * cachedHeight() as draw, drawFit and dispose act on it. The sources are drawn in memory, so
 * expected sizes and alphas follow from the pixel formulas here.
 */
#include <gtest/gtest.h>

#include <QPainter>

#include "tests/ui_look/look_fixture.h"
#include "tests/uitest/uitest.h"
#include "vpn/client/cmd/tessaline/ui/smoothimage_windows.h"

namespace {

using namespace tessaline;
using look_test::pngOf;

// Every channel, alpha included, changes with the position, so a shifted or swapped pixel shows
// up. Alpha is (x + y) * 3 modulo 256: 90 at (19, 11), wrapped to 122 at (63, 63).
QImage gradient(int w, int h) {
  QImage img(w, h, QImage::Format_RGBA8888);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x)
      img.setPixelColor(x, y, QColor(x * 7 % 256, y * 5 % 256, 90, (x + y) * 3 % 256));
  }
  return img;
}

TEST(SmoothImageTest, OneScalingPerSizeAndTheOldBitmapGoes) {
  auto image = newSmoothPNG(pngOf(gradient(64, 64)), 255);
  ASSERT_TRUE(image.ok());
  QImage canvas(200, 200, QImage::Format_ARGB32_Premultiplied);
  QPainter p(&canvas);
  ASSERT_FALSE((*image)->draw(p, QRect(0, 0, 108, 108)));
  // The same size at another position must reuse the bitmap: the cache depends on the size, not on
  // where it is drawn.
  ASSERT_FALSE((*image)->draw(p, QRect(50, 50, 108, 108)));
  EXPECT_EQ((*image)->scalings(), 1);
  ASSERT_FALSE((*image)->draw(p, QRect(0, 0, 100, 100)));
  EXPECT_EQ((*image)->scalings(), 2);
  EXPECT_EQ((*image)->cachedWidth(), 100);
  (*image)->dispose();
  EXPECT_EQ((*image)->cachedWidth(), 0);
  // dispose drops the bitmap but neither the source nor the count, so the same size is scaled
  // again and the count goes from 2 to 3.
  ASSERT_FALSE((*image)->draw(p, QRect(0, 0, 100, 100)));
  EXPECT_EQ((*image)->scalings(), 3);

  // An empty size is no error: the result is ok and holds a null bitmap.
  auto none = (*image)->bitmapFor(0, 10);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);
  smoothImage empty;
  EXPECT_FALSE(empty.draw(p, QRect(0, 0, 10, 10)));
  EXPECT_TRUE(newSmoothPNG(std::vector<uint8_t>{1, 2, 3}, 255).error());
}

TEST(SmoothImageTest, FitKeepsTheAspectCentred) {
  // The width limits here: 30 * 384 / 1092 is 10 after truncation, and the spare 20 rows put the
  // top at 10.
  EXPECT_EQ(fitRect(QRect(0, 0, 30, 30), 1092, 384), QRect(0, 10, 30, 10));
  EXPECT_EQ(fitRect(QRect(7, 7, 30, 30), 384, 384), QRect(7, 7, 30, 30));
  EXPECT_EQ(fitRect(QRect(0, 0, 40, 20), 100, 100), QRect(10, 0, 20, 20));
  auto image = newSmoothPNG(pngOf(gradient(1092, 384)), 255);
  ASSERT_TRUE(image.ok());
  QImage canvas(30, 30, QImage::Format_ARGB32_Premultiplied);
  QPainter p(&canvas);
  ASSERT_FALSE((*image)->drawFit(p, QRect(0, 0, 30, 30)));
  EXPECT_EQ((*image)->cachedWidth(), 30);
  EXPECT_EQ((*image)->cachedHeight(), 10);
}

// At its own size the kernel copies the picture; an opacity then scales
// every alpha.
TEST(SmoothImageTest, OpacityScalesEveryAlpha) {
  QImage src = gradient(20, 12);
  auto image = newSmoothPNG(pngOf(src), 190);
  ASSERT_TRUE(image.ok());
  auto bitmap = (*image)->bitmapFor(20, 12);
  ASSERT_TRUE(bitmap.ok());
  for (int y = 0; y < 12; ++y) {
    for (int x = 0; x < 20; ++x) {
      // The product is truncated, not rounded: an alpha of 3 gives 570 / 255 = 2.
      ASSERT_EQ(qAlpha((*bitmap)->pixel(x, y)), src.pixelColor(x, y).alpha() * 190 / 255)
          << x << "," << y;
    }
  }
}

// Catmull-Rom keeps a flat colour flat at any size and never makes a
// premultiplied colour brighter than its alpha, even at hard edges.
TEST(SmoothImageTest, CatmullRomScaling) {
  QImage flat(37, 23, QImage::Format_RGBA8888);
  flat.fill(QColor(0x16, 0xA3, 0x4A, 200));
  for (QSize size : {QSize(37, 23), QSize(5, 3), QSize(100, 61), QSize(1, 1)}) {
    QImage out = catmullRomScale(flat, size.width(), size.height());
    ASSERT_EQ(out.size(), size);
    QColor c = out.pixelColor(size.width() / 2, size.height() / 2);
    EXPECT_TRUE(look_test::near(c, QColor(0x16, 0xA3, 0x4A), 1)) << size.width();
    EXPECT_NEAR(c.alpha(), 200, 1);
  }
  QImage edge(16, 16, QImage::Format_RGBA8888);
  edge.fill(Qt::transparent);
  for (int y = 0; y < 16; ++y) {
    for (int x = 8; x < 16; ++x) edge.setPixelColor(x, y, Qt::white);
  }
  QImage up = catmullRomScale(edge, 53, 53);
  for (int y = 0; y < 53; ++y) {
    const uint8_t* row = up.constScanLine(y);
    for (int x = 0; x < 53; ++x) {
      // Bytes 0 and 3 of an RGBA pixel are red and alpha; overshoot at the edge would push red
      // above alpha.
      ASSERT_LE(row[x * 4], row[x * 4 + 3]) << x;
    }
  }
  // Columns 2 and 50 map to about 0.3 and 14.7 in the source, well away from the edge at 8, so
  // ringing cannot reach them.
  EXPECT_EQ(qAlpha(up.pixel(2, 26)), 0);
  EXPECT_EQ(qAlpha(up.pixel(50, 26)), 255);
}

}  // namespace
