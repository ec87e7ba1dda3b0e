// The update windows' tests run on the offscreen platform in one
// application, against one testbed service named as the built-in endpoint.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>

#include "tests/ui_update/ui_update_world.h"

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new tessaline::testing::sharedService());
  return RUN_ALL_TESTS();
}
