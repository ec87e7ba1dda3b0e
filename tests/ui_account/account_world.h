// The account service of this test process and a client signed in to it
// through the real sign-in, with the main window's controls in a bare
// widget; helpers to act in modal dialogs and to read what they show.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QWidget>

#include "platform/winsim/message_box_log.h"
#include "testbed/account-service/account_service.h"
#include "tests/ui_account/dialog_driver.h"
#include "tests/uitest/uitest.h"
#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"

namespace tessaline::accounttest {

inline constexpr const char* kPassword = "correct horse battery";

// Started before the first test of the process, stopped after the last.
class accountWorld {
 public:
  static accountWorld& get();
  testbed::accountService& service() { return *service_; }
  void stop();
  std::string uniqueName(const std::string& stem);

 private:
  accountWorld() = default;
  std::unique_ptr<testbed::accountService> service_;
  std::string caFile_;
  int next_ = 1;
};

// A test signed in as an account of its own, in a folder of its own.
class signedInTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Fills the sign-in card and signs in; false when it did not finish.
  bool signIn();
  testbed::accountService& service() { return accountWorld::get().service(); }
  clientUI& ui() { return *ui_; }
  // The current token of the signed-in client.
  std::string token() const;
  std::string deviceID() const;
  // The service's requests of the path since this test began.
  std::vector<testbed::recordedRequest> requestsHere(const std::string& path);

  std::string account_;
  size_t baseline_ = 0;
  std::filesystem::path home_;
  std::unique_ptr<QWidget> root_;
  std::unique_ptr<clientUI> ui_;
};

}  // namespace tessaline::accounttest
