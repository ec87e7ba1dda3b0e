// One application for the whole suite, on the offscreen platform, with the
// window loop counted as running so that handed-back work is delivered.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdlib>

#include <QApplication>

#include "tests/uitest/uitest.h"
#include "vpn/client/cmd/tessaline/ui/native_texts_windows.h"
#include "vpn/client/cmd/tessaline/ui/ui_sync_windows.h"

int main(int argc, char** argv) {
  // The pictures are taken on the window suites' harness, as every other
  // window's are.
  if (const char* dir = std::getenv("TESSALINE_SCREENSHOT_DIR"); dir && *dir) {
    return tessaline::uitest::run(argc, argv, {});
  }
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  tessaline::installNativeTexts();
  ::testing::InitGoogleTest(&argc, argv);
  tessaline::uiLoopStarted();
  int rc = RUN_ALL_TESTS();
  tessaline::uiLoopEnded();
  return rc;
}
