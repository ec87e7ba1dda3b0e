// One application object on the offscreen platform, one simulated host and
// one account service for the process; each test gets its own application
// data folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <QApplication>

#include "tests/ui_account/account_world.h"

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const auto host =
      std::filesystem::temp_directory_path() / ("ui-account-" + std::to_string(::getpid()));
  std::filesystem::create_directories(host / "host");
  ::setenv("TESSALINE_WINSIM_DIR", (host / "host").c_str(), 1);
  ::setenv("USERPROFILE", host.c_str(), 1);
  // Lookups of the external address stay on this machine: nothing answers there.
  ::setenv("TESSALINE_EXTERNAL_IP_SERVICES", "http://127.0.0.1:9/", 1);
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  ::testing::InitGoogleTest(&argc, argv);
  // Before anything asks for the service endpoint, which is read once.
  tessaline::accounttest::accountWorld::get();
  int rc = RUN_ALL_TESTS();
  tessaline::accounttest::accountWorld::get().stop();
  std::filesystem::remove_all(host);
  return rc;
}
