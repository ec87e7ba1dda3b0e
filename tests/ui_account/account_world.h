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
#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"

namespace tessaline::accounttest {

inline constexpr const char* kPassword = "correct horse battery";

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

// Runs the UI thread's queue until pred holds; false after the limit, which
// only a fault reaches.
bool waitUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(30));

// Runs fn inside the modal loop of the dialog named name, once it is the
// active modal widget.
void whenModal(const std::string& name, std::function<void(QDialog*)> fn);
// The same, and waits for fn to have run and the dialog to have closed.
bool actInModal(const std::string& name, std::function<void(QDialog*)> fn,
                const std::function<void()>& open);

// Types the text into the widget key by key, as a keyboard of any layout would.
void typeText(QWidget* w, const std::string& utf8);

// Texts of the dialog's labels in layout order, and a button by its text.
std::vector<std::string> labelTexts(const QWidget* w);
bool hasLabel(const QWidget* w, const std::string& text);
QLabel* labelWith(const QWidget* w, const std::string& text);
QPushButton* button(const QWidget* w, const std::string& text);
std::string text(const QLabel* l);
QColor colorOf(const QWidget* w);

// The answer the box titled so gets from now on: OK or Cancel.
void answerBoxWith(const std::string& title, bool ok);
std::vector<winsim::MessageBoxRecord> boxes();
// The boxes titled so.
std::vector<winsim::MessageBoxRecord> boxesTitled(const std::string& title);
// The diagnostic log's lines that contain the text.
std::vector<std::string> logLines(const std::string& containing);

}  // namespace tessaline::accounttest
