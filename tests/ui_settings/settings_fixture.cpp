/*
 * Lets a test work the modal settings dialogs without a person and then read what they left
 * behind. Steps are queued before the dialog is opened, because opening blocks the caller; an
 * application-wide event filter hands each showing dialog the next step, which finds widgets by
 * their exact text and clicks them. SetUp builds the simulated host, then the client state, then
 * the driver, and TearDown checks that no step is left over before taking them down. Stored
 * settings go in through the file and are reloaded into the client state, while results come back
 * from the file, the registry and the message box log.
 */
#include "tests/ui_settings/settings_fixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QEvent>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include "base/utf16.h"
#include "platform/win/winreg.h"
#include "platform/win/winuser.h"
#include "platform/winsim/desktop/desktop_control.h"
#include "platform/winsim/net_faults.h"
#include "platform/winsim/sim_control.h"
#include "tests/support/files.h"
#include "vpn/client/cmd/tessaline/routing/routing_presets_cache.h"
#include "vpn/client/cmd/tessaline/settings/settings.h"
#include "vpn/client/cmd/tessaline/ui/ui_sync_windows.h"

namespace tessaline::testing {

// A filter on the application object sees the events of other objects in its thread, so dialogs
// need not be known in advance. The QApplication must exist before a driver is made.
modalDriver::modalDriver() {
  qApp->installEventFilter(this);
}

modalDriver::~modalDriver() {
  qApp->removeEventFilter(this);
}

void modalDriver::onNextDialog(step s) {
  steps_.push_back(std::move(s));
}

// The step leaves the queue before it runs, so a dialog opened from within it gets the next one. A
// dialog that is hidden and shown again takes another step. The base class's result lets the show
// go on as usual.
bool modalDriver::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::Show && !steps_.empty()) {
    auto* dialog = qobject_cast<QDialog*>(watched);
    if (dialog && dialog->isWindow()) {
      step s = std::move(steps_.front());
      steps_.pop_front();
      QPointer<QDialog> d = dialog;
      // The zero timer fires from the event loop after the show has returned, which is the
      // dialog's own loop when it is modal. With the dialog as context the timer is dropped if the
      // dialog dies first.
      QTimer::singleShot(0, dialog, [d, s = std::move(s)] {
        if (d) s(d);
      });
    }
  }
  return QObject::eventFilter(watched, event);
}

// A missing button is recorded as a failure here and returned as null, which click() then refuses
// without dereferencing it.
QPushButton* buttonNamed(QWidget* root, const std::string& text) {
  for (auto* b : root->findChildren<QPushButton*>()) {
    if (b->text().toStdString() == text) return b;
  }
  ADD_FAILURE() << "no button " << text;
  return nullptr;
}

QCheckBox* checkBoxNamed(QWidget* root, const std::string& text) {
  for (auto* b : root->findChildren<QCheckBox*>()) {
    if (b->text().toStdString() == text) return b;
  }
  ADD_FAILURE() << "no check box " << text;
  return nullptr;
}

// Tests address these by position: in the settings dialog 0 is the theme, 1 the protocol and 2 the
// traffic mode.
std::vector<QComboBox*> comboBoxes(QWidget* root) {
  auto found = root->findChildren<QComboBox*>();
  return {found.begin(), found.end()};
}

// Null without a recorded failure, unlike the lookups above, so the caller must check the result
// itself.
QLabel* labelShowing(QWidget* root, const std::string& text) {
  for (auto* l : root->findChildren<QLabel*>()) {
    if (l->text().toStdString() == text) return l;
  }
  return nullptr;
}

// A mouse click on a disabled or hidden button would do nothing and the test would go on as if it
// had worked. The failed assertion ends this function alone, not the calling step.
void click(QAbstractButton* button) {
  ASSERT_NE(button, nullptr);
  ASSERT_TRUE(button->isEnabled()) << button->text().toStdString();
  ASSERT_TRUE(button->isVisible()) << button->text().toStdString();
  // A check box answers on its box and text only, which a wide row leaves at
  // its left end; a person aims there.
  QPoint at = button->rect().center();
  if (qobject_cast<QCheckBox*>(button)) at = QPoint(8, button->height() / 2);
  QTest::mouseClick(button, Qt::LeftButton, Qt::NoModifier, at);
}

void saveExpectingClose(QDialog* settings) {
  click(buttonNamed(settings, "Сохранить"));
  // The dialog is asked after it may have closed, so its object must outlive the closing.
  if (!settings->isVisible()) return;
  std::string shown;
  auto all = winsim::recordedMessageBoxes();
  if (all.ok() && !all->empty()) shown = all->back().title + ": " + all->back().text;
  ADD_FAILURE() << "the save was refused; last box " << shown;
  click(buttonNamed(settings, "Отмена"));
}

void SettingsWorldTest::SetUp() {
  // The folders come first because appDir() and driveC() are both derived from them.
  folders_.emplace("ui-settings");
  ASSERT_FALSE(folders_->root().empty());
  std::filesystem::create_directories(appDir());
  std::filesystem::create_directories(driveC());
  ASSERT_FALSE(winsim::clearMessageBoxes());
  ASSERT_FALSE(winsim::desktop::clearOpenFileDialogs());
  ASSERT_FALSE(winsim::sim::mapDrive('C', driveC()));
  // Every box of these dialogs confirms with OK alone, except the upload's
  // question, whose tests answer it themselves.
  for (const char* title : {"Настройки", "Маршрутизация", "Домены", "Приложения",
                            "Пресет маршрутизации", "Тема Korvestane", "Диагностика"}) {
    ASSERT_FALSE(winsim::presetMessageBoxAnswer(title, win::IDOK));
  }
  ui_ = std::make_unique<clientUI>();
  driver_ = std::make_unique<modalDriver>();
  uiLoopStarted();
}

void SettingsWorldTest::TearDown() {
  EXPECT_EQ(driver_->pending(), 0u) << "a dialog the test waited for never opened";
  // The driver goes first, so its filter is off the application before the client state is
  // destroyed; the folders go last.
  driver_.reset();
  ui_.reset();
  (void)winsim::netfaults::clearAll();
  folders_.reset();
}

void SettingsWorldTest::writeSettingsJSON(const nlohmann::json& doc) {
  writeFile(appDir() / "settings.json", doc.dump(2));
  // The dialogs work from the client state, so the file alone is not enough: it is loaded again at
  // once to keep the two in step.
  ui_->settings = loadClientSettings();
}

nlohmann::json SettingsWorldTest::storedSettingsJSON() const {
  std::string text = readFile(appDir() / "settings.json");
  if (text.empty()) return nullptr;
  return nlohmann::json::parse(text);
}

void SettingsWorldTest::storeCatalog(const routingPresetCatalog& catalog) {
  ASSERT_FALSE(saveRoutingPresetCatalog(catalog));
}

std::optional<std::string> SettingsWorldTest::runValue() const {
  const char16_t* key = u"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
  win::DWORD size = 0;
  // The first call passes no buffer and asks for the size in bytes; the second fetches the data.
  // For "ab" with its terminator the size is 6, giving 3 units, and the trailing zero is then
  // dropped to leave two.
  if (win::RegGetValueW(win::HKEY_CURRENT_USER, key, u"Tessaline", win::RRF_RT_REG_SZ, nullptr,
                        nullptr, &size) != win::ERROR_SUCCESS) {
    return std::nullopt;
  }
  std::u16string data(size / sizeof(char16_t), u'\0');
  if (win::RegGetValueW(win::HKEY_CURRENT_USER, key, u"Tessaline", win::RRF_RT_REG_SZ, nullptr,
                        data.data(), &size) != win::ERROR_SUCCESS) {
    return std::nullopt;
  }
  data.resize(size / sizeof(char16_t));
  while (!data.empty() && data.back() == u'\0') data.pop_back();
  return base::fromUtf16(data);
}

std::vector<winsim::MessageBoxRecord> SettingsWorldTest::boxes() const {
  auto all = winsim::recordedMessageBoxes();
  EXPECT_TRUE(all.ok());
  return all.ok() ? *all : std::vector<winsim::MessageBoxRecord>{};
}

// boxesSeen_ marks how much of the log was already handed out: with 3 boxes logged and 2 seen, the
// third is returned and the mark moves to 3. Each call therefore consumes what it returns. The min
// keeps the start within a log that has become shorter than the mark.
std::vector<winsim::MessageBoxRecord> SettingsWorldTest::newBoxes() {
  auto all = boxes();
  std::vector<winsim::MessageBoxRecord> fresh(all.begin() + std::min(boxesSeen_, all.size()),
                                              all.end());
  boxesSeen_ = all.size();
  return fresh;
}

routingPreset preset(const std::string& id, const std::vector<std::string>& modes,
                     const std::vector<std::string>& domains) {
  routingPreset p;
  p.ID = id;
  p.Name = "Пресет " + id;
  p.Modes = modes;
  p.modesPresent = true;
  p.Domains = domains;
  p.Enabled = true;
  return p;
}

routingPresetCatalog catalogOf(const std::string& revision, const std::vector<routingPreset>& p) {
  routingPresetCatalog c;
  c.Revision = revision;
  c.Presets = p;
  // The time stamp is the moment of the call, so two catalogues built from the same arguments can
  // still differ here.
  c.ValidatedAt = presetTime::fromSystem(std::chrono::system_clock::now());
  return c;
}

}  // namespace tessaline::testing
