// The window suites run on the offscreen platform in a fresh simulated
// host, with one application object for the whole process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <QApplication>

#include "process_dir.h"
#include "service_fixture.h"

int main(int argc, char** argv) {
  ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
  const auto host =
      std::filesystem::temp_directory_path() / ("ui-road-" + std::to_string(::getpid()));
  std::filesystem::create_directories(host / "host");
  ::setenv("TESSALINE_WINSIM_DIR", (host / "host").c_str(), 1);
  ::setenv("APPDATA", (host / "AppData" / "Roaming").c_str(), 1);
  ::setenv("USERPROFILE", host.c_str(), 1);
  // Lookups of the external address stay on this machine: nothing answers there.
  ::setenv("TESSALINE_EXTERNAL_IP_SERVICES", "http://127.0.0.1:9/", 1);
  QApplication app(argc, argv);
  QApplication::setQuitOnLastWindowClosed(false);
  ::testing::InitGoogleTest(&argc, argv);
  // Before anything asks for the service endpoint, which is read once.
  tessaline::uitest::accountServiceOfProcess::get();
  int rc = RUN_ALL_TESTS();
  std::filesystem::remove_all(host);
  return rc;
}
