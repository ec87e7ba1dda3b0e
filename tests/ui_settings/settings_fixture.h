// The settings suites' world: a fresh simulated host and profile per test, a
// client state with no main window unless a test makes one, a driver that
// acts on each modal dialog as it opens, and readers of what the dialogs
// leave behind (settings.json, the Run value, the boxes shown).
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>
#include <QPointer>
#include <nlohmann/json.hpp>

#include "platform/winsim/message_box_log.h"
#include "tests/support/fresh_host.h"
#include "vpn/client/cmd/tessaline/routing/routing_presets_catalog.h"
#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"

class QAbstractButton;
class QCheckBox;
class QComboBox;
class QDialog;
class QLabel;
class QPushButton;
class QWidget;

namespace tessaline::testing {

// Runs each queued step on the next dialog that shows, once its own show has
// been handled, so the step sees the dialog as the user does.
class modalDriver : public QObject {
 public:
  using step = std::function<void(QDialog*)>;
  modalDriver();
  ~modalDriver() override;
  void onNextDialog(step s);
  size_t pending() const { return steps_.size(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  std::deque<step> steps_;
};

QPushButton* buttonNamed(QWidget* root, const std::string& text);
QCheckBox* checkBoxNamed(QWidget* root, const std::string& text);
// The combo boxes of the dialog in layout order.
std::vector<QComboBox*> comboBoxes(QWidget* root);
// Whether a label shows exactly the text.
QLabel* labelShowing(QWidget* root, const std::string& text);
void click(QAbstractButton* button);
// Presses "Сохранить" of the settings dialog, expecting it to close; when it
// stays open the boxes it showed are reported and the dialog is cancelled,
// so a refused save fails the test instead of hanging it.
void saveExpectingClose(QDialog* settings);

class SettingsWorldTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::filesystem::path appDir() const { return folders_->appDir(); }
  // The host folder behind drive C: of this test's host.
  std::filesystem::path driveC() const { return folders_->root() / "C"; }
  void writeSettingsJSON(const nlohmann::json& doc);
  // The stored settings.json, or null when there is none.
  nlohmann::json storedSettingsJSON() const;
  void storeCatalog(const routingPresetCatalog& catalog);
  // The Run value's data, or nothing when it is absent.
  std::optional<std::string> runValue() const;
  std::vector<winsim::MessageBoxRecord> boxes() const;
  // The boxes shown since the last call.
  std::vector<winsim::MessageBoxRecord> newBoxes();

  std::optional<freshHostFolders> folders_;
  std::unique_ptr<clientUI> ui_;
  std::unique_ptr<modalDriver> driver_;
  size_t boxesSeen_ = 0;
};

routingPreset preset(const std::string& id, const std::vector<std::string>& modes,
                     const std::vector<std::string>& domains);
routingPresetCatalog catalogOf(const std::string& revision, const std::vector<routingPreset>& p);

}  // namespace tessaline::testing
