// The suite's process: a QApplication on the offscreen platform that never
// quits on its own, and fresh simulated host and application data folders
// for every test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>

#include <QApplication>

#include "tests/support/fresh_host.h"

namespace {

class freshFolders : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override {
    folders_ = std::make_unique<tessaline::testing::freshHostFolders>("tessaline-ui-session");
  }
  void OnTestEnd(const ::testing::TestInfo&) override { folders_.reset(); }
  std::unique_ptr<tessaline::testing::freshHostFolders> folders_;
};

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Lookups of the external address stay on this machine: nothing answers there.
  setenv("TESSALINE_EXTERNAL_IP_SERVICES", "http://127.0.0.1:9/", 1);
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::UnitTest::GetInstance()->listeners().Append(new freshFolders);
  return RUN_ALL_TESTS();
}
