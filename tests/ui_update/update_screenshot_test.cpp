// Pictures of the update card with its action in each state and theme, for
// a person to look at: written when TESSALINE_SCREENSHOT_DIR names a folder.
#include <gtest/gtest.h>

#include <QPainter>
#include <QPalette>

#include "tests/ui_update/ui_update_world.h"
#include "vpn/client/cmd/tessaline/ui/theme_windows.h"

namespace tessaline::testing {
namespace {

// Fixes the card's colours and font by hand; the test calls it for each new window, after the
// theme's palette is in place.
void styleCard(clientUI& ui) {
  QPalette pal = ui.updateCard->palette();
  pal.setColor(QPalette::Window, toQColor(updateCardColor));
  pal.setColor(QPalette::WindowText, toQColor(updateCardTextColor));
  ui.updateCard->setPalette(pal);
  ui.updateCard->setAutoFillBackground(true);
  QFont font("Segoe UI");
  font.setPointSize(9);
  ui.updateLabel->setFont(font);
  ui.updateLabel->setWordWrap(true);
}

TEST(UpdateScreenshots, CardAndActionInBothThemes) {
  const char* dir = std::getenv("TESSALINE_SCREENSHOT_DIR");
  if (!dir) GTEST_SKIP() << "TESSALINE_SCREENSHOT_DIR not set";
  for (const char* theme : {"light", "dark"}) {
    applyThemePalette(theme);
    // Built after applyThemePalette(), so the window starts out in the theme being pictured, and
    // dropped at the end of the round.
    updateWindow w;
    styleCard(w.ui);
    w.ui.updateLabel->setText("Версия 1.1.0 загружена и проверена по SHA-256.");
    w.ui.updateCard->show();
    w.ui.updateBtn->show();
    w.ui.mw->resize(460, 120);
    struct state {
      const char* name;
      bool enabled, focused;
    } states[] = {{"ready", true, false}, {"focused", true, true}, {"disabled", false, false}};
    // One button passes through the states in turn, so each round sets both enabled and focus and
    // nothing is left over from the round before. The first file of the light theme is
    // update-card-light-ready.png.
    for (const auto& s : states) {
      w.ui.updateBtn->setEnabled(s.enabled);
      if (s.focused) {
        w.ui.mw->activateWindow();
        w.ui.updateBtn->setFocus();
      } else {
        w.ui.updateBtn->clearFocus();
      }
      // Runs the event loop for a moment so that the activation and focus change are delivered
      // before the picture is taken.
      QTest::qWait(20);
      QImage img = w.ui.mw->grab().toImage();
      img.save(QString("%1/update-card-%2-%3.png").arg(dir, theme, s.name));
    }
    // The action alone at 144 DPI: 220 x 42 logical pixels.
    QImage hi(330, 63, QImage::Format_RGB32);
    // 144 DPI is 1.5 times 96, so 220 x 42 logical pixels fill the 330 x 63 image.
    QPainter p(&hi);
    (void)paintUpdateActionAtDPI(p, hi.rect(), hi.rect(), 144, "Запустить обновление", true, false,
                                 true);
    p.end();
    hi.save(QString("%1/update-action-144dpi-%2.png").arg(dir, theme));
  }
  // The palette is process-wide; later tests start from light again.
  applyThemePalette("light");
}

}  // namespace
}  // namespace tessaline::testing
