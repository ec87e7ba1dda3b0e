#include <gtest/gtest.h>

#include <QApplication>
#include <QFontInfo>
#include <QFontMetrics>
#include <QGlyphRun>
#include <QRawFont>
#include <QTextLayout>

#include "tests/uitest/uitest.h"

namespace {

// The windows ask for Segoe UI; the host answers with the installed font of
// closest width and takes the symbols that font lacks from another.
TEST(FontsTest, SegoeUiIsAnsweredWithSymbolsFallingBack) {
  EXPECT_EQ(QApplication::font().family(), "Segoe UI");
  EXPECT_EQ(QApplication::font().pointSize(), 9);
  QFont segoe("Segoe UI", 9);
  EXPECT_EQ(QFontInfo(segoe).family(), "Open Sans");
  QString line = "Маршрутизация трафика и Kill Switch управляются в настройках.";
  int width = QFontMetrics(segoe).horizontalAdvance(line);
  EXPECT_GE(width, 370);
  EXPECT_LE(width, 390);

  QTextLayout layout("↓ ↑ ● ⚠ ⚙", segoe);
  layout.beginLayout();
  layout.createLine();
  layout.endLayout();
  int glyphs = 0;
  for (const QGlyphRun& run : layout.glyphRuns()) {
    for (quint32 g : run.glyphIndexes()) {
      EXPECT_NE(g, 0u) << "a missing glyph in " << run.rawFont().familyName().toStdString();
      ++glyphs;
    }
  }
  EXPECT_EQ(glyphs, 9);
}

}  // namespace
