// The rules editor's programs through the file-open dialog: the dialog as
// the editor asks for it, a chosen program in the list, the normaliser's
// refusal of a non-program, one entry for two spellings, a failing dialog.
#include <QDialog>
#include <QListWidget>
#include <QPushButton>

#include <algorithm>
#include "platform/win/commdlg.h"
#include "platform/winsim/desktop/desktop_control.h"

#include "tests/support/files.h"
#include "tests/ui_settings/settings_fixture.h"
#include "vpn/client/cmd/tessaline/dialogs/dialog_entries_windows.h"

namespace tessaline::testing {
namespace {

using json = nlohmann::json;
// The preset answer is filed under this title, so it must equal the caption the editor gives its
// file dialog.
const std::string kFileTitle = "Выберите программы";

class TrafficRulesProgramsTest : public SettingsWorldTest {
 protected:
  void SetUp() override {
    SettingsWorldTest::SetUp();
    // The winsim calls return an error value that is false on success, hence ASSERT_FALSE around
    // them.
    ASSERT_FALSE(winsim::desktop::clearOpenFileDialogs());
  }
  // The chosen files exist on drive C:, as the dialog demands.
  void answer(std::vector<std::string> paths, win::DWORD filterIndex = 0, win::DWORD error = 0) {
    for (const std::string& p : paths) {
      // Drops the three characters of "C:\", so "C:\Apps\Game.exe" becomes "Apps/Game.exe" under
      // driveC(). Paths given here must therefore be absolute and on drive C:.
      std::string rel = p.substr(3);
      std::replace(rel.begin(), rel.end(), '\\', '/');
      writeFile(driveC() / rel, "MZ");
    }
    ASSERT_FALSE(
        winsim::desktop::presetOpenFileAnswer(kFileTitle, {std::move(paths), filterIndex, error}));
  }
  // Adds through the editor of the exclude mode and saves both dialogs.
  void addAndSave(const std::function<void(QDialog*)>& check) {
    // Steps run in the order queued: the settings dialog takes the first, the editor the second.
    // The first click returns once the editor has closed, so "Сохранить" is pressed on a settings
    // dialog that already holds the editor's result.
    driver_->onNextDialog([](QDialog* settings) {
      click(buttonNamed(settings, "Открыть редактор правил"));
      click(buttonNamed(settings, "Сохранить"));
    });
    driver_->onNextDialog([check](QDialog* editor) {
      click(buttonNamed(editor, "+ Добавить программу"));
      // An ASSERT that fails inside check leaves check alone, so the click below still tries to
      // close the editor.
      check(editor);
      click(buttonNamed(editor, "Сохранить правила"));
    });
    openSettings(*ui_);
  }
  // An editor without a list widget gives an empty vector, just as an empty list does.
  static std::vector<std::string> listed(QDialog* editor) {
    std::vector<std::string> out;
    QListWidget* list = editor->findChild<QListWidget*>();
    for (int i = 0; list && i < list->count(); ++i)
      out.push_back(list->item(i)->text().toStdString());
    return out;
  }
};

TEST_F(TrafficRulesProgramsTest, ChosenProgramsJoinTheListOncePerProgram) {
  const json apps = json::array({"C:\\Apps\\Browser.exe"});
  writeSettingsJSON({{"routing_policy_layers_version", 1},
                     {"manual_exclude_traffic_applications", apps},
                     {"exclude_traffic_applications", apps}});
  // browser.EXE differs from the stored Browser.exe in case alone: the entry stays single and
  // keeps its stored spelling, while Game.exe is appended.
  answer({"C:\\Apps\\browser.EXE", "C:\\Apps\\Game.exe"});
  addAndSave([](QDialog* editor) {
    EXPECT_EQ(listed(editor),
              (std::vector<std::string>{"C:\\Apps\\Browser.exe", "C:\\Apps\\Game.exe"}));
  });
  auto asked = winsim::desktop::recordedOpenFileDialogs();
  ASSERT_TRUE(asked.ok());
  ASSERT_EQ(asked->size(), 1u);
  const auto& d = asked->front();
  EXPECT_EQ(d.filters, (std::vector<std::pair<std::string, std::string>>{
                           {"Программы Windows (*.exe)", "*.exe"}, {"Все файлы (*.*)", "*.*"}}));
  // The common dialog counts its filters from 1, so this is the "*.exe" pair.
  EXPECT_EQ(d.filterIndex, 1u);
  EXPECT_TRUE(d.flags & win::OFN_ALLOWMULTISELECT);
  EXPECT_TRUE(d.flags & win::OFN_NOCHANGEDIR);
  EXPECT_EQ(storedSettingsJSON().value("manual_exclude_traffic_applications", json()),
            json::array({"C:\\Apps\\Browser.exe", "C:\\Apps\\Game.exe"}));
}

TEST_F(TrafficRulesProgramsTest, NonProgramIsRefusedAndTheListStays) {
  // Index 2 is the "*.*" filter, under which a .txt file can be picked at all.
  answer({"C:\\Docs\\notes.txt"}, 2);
  addAndSave([this](QDialog* editor) {
    auto shown = newBoxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Приложения");
    EXPECT_EQ(shown[0].flags, 48u);
    EXPECT_NE(shown[0].text.find("выберите файл .exe"), std::string::npos) << shown[0].text;
    EXPECT_TRUE(listed(editor).empty());
  });
  // An empty list is stored as no key at all, not as an empty array.
  EXPECT_FALSE(storedSettingsJSON().contains("manual_exclude_traffic_applications"));
}

TEST_F(TrafficRulesProgramsTest, FailingDialogIsShownAsAnError) {
  answer({}, 0, win::FNERR_BUFFERTOOSMALL);
  addAndSave([this](QDialog* editor) {
    auto shown = newBoxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Приложения");
    EXPECT_EQ(shown[0].flags, 16u);
    // rfind from position 0 can match at the start alone, so this checks the prefix and leaves the
    // error detail after it free.
    EXPECT_EQ(shown[0].text.rfind("Не удалось открыть список файлов: ", 0), 0u) << shown[0].text;
    EXPECT_TRUE(listed(editor).empty());
  });
}

}  // namespace
}  // namespace tessaline::testing
