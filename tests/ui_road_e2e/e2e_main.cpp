// The window runs on the offscreen screen; the same binary is the worker the
// client starts elevated, in its own process.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <QApplication>

#include "tests/ui_road/process_dir.h"
#include "vpn/client/cmd/tessaline/process_entry.h"

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "-tunnel-worker") == 0 ||
                   std::strcmp(argv[1], "-tunnel-recovery") == 0)) {
    return tessaline::processMain(argc, argv);
  }
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  ::testing::InitGoogleTest(&argc, argv);
  int rc = RUN_ALL_TESTS();
  std::filesystem::remove_all(tessaline::uitest::processDir());
  return rc;
}
