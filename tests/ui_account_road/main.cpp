// The suite's process: the program's worker and recovery roles when the
// client under test starts this binary elevated; otherwise a QApplication
// on the offscreen platform that never quits on its own, and the tests.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>

#include <QApplication>

#include "vpn/client/cmd/tessaline/process_entry.h"

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "-tunnel-worker") == 0 ||
                   std::strcmp(argv[1], "-tunnel-recovery") == 0)) {
    return tessaline::processMain(argc, argv);
  }
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Lookups of the external address stay on this machine: nothing answers there.
  setenv("TESSALINE_EXTERNAL_IP_SERVICES", "http://127.0.0.1:9/", 1);
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
