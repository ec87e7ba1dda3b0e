/*
 * Drives the message box and file chooser wrappers against a simulated desktop. Each step presets
 * an answer under a dialog title, calls the wrapper with that same title, and then checks the
 * returned value or what the desktop recorded. The preset has to come first, because the call
 * itself consumes the answer. The box test reads its records by index and therefore clears them at
 * the start, while the file test looks only at the latest dialog.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <QWidget>

#include "platform/win/winuser.h"
#include "tests/uitest/uitest.h"
#include "vpn/client/cmd/tessaline/ui/desktop_dialogs_windows.h"
#include "vpn/client/cmd/tessaline/ui/window_handle_windows.h"

namespace {

using namespace tessaline;
using namespace std::string_literals;
using tessaline::uitest::boxes;
using tessaline::uitest::presetBox;

TEST(DesktopDialogsTest, BoxesConfirmOnlyWithOk) {
  tessaline::uitest::clearBoxes();
  QWidget owner;
  presetBox("Удалить устройство", win::IDOK);
  EXPECT_TRUE(showMessageBox(&owner, "Удалить устройство", "Удалить?", boxWarningQuestion));
  presetBox("Удалить устройство", win::IDCANCEL);
  EXPECT_FALSE(showMessageBox(&owner, "Удалить устройство", "Удалить?", boxWarningQuestion));
  presetBox("Сервис", win::IDOK);
  // The s suffix builds the string with its full length; a plain literal would be cut at the
  // embedded zero byte before reaching the wrapper.
  EXPECT_TRUE(showMessageBox(nullptr, "Сервис", "плохой\0байт \xff"s, boxError));
  auto rec = boxes();
  ASSERT_EQ(rec.size(), 3u);
  EXPECT_EQ(rec[0].owner, reinterpret_cast<uintptr_t>(hwndOf(&owner)));
  EXPECT_EQ(rec[0].flags, 49u);
  EXPECT_EQ(rec[2].owner, 0u);
  // Both the zero byte and the invalid \xff come out as EF BF BD, the UTF-8 form of U+FFFD, and
  // the text between and around them survives.
  EXPECT_EQ(rec[2].text,
            "плохой\xEF\xBF\xBD"
            "байт \xEF\xBF\xBD")
      << "a bad byte loses nothing else";
}

TEST(DesktopDialogsTest, ChosenFilesCancelAndFailure) {
  namespace fs = std::filesystem;
  // The simulated drive C is a real directory, so files written here are the ones later named as
  // C:\Tools\....
  fs::create_directories(uitest::driveC() / "Tools");
  for (const char* f : {"fetch.exe", "mail.exe"})
    std::ofstream(uitest::driveC() / "Tools" / f) << f;
  const char* filter = "Программы Windows (*.exe)|*.exe|Все файлы (*.*)|*.*";
  QWidget owner;
  uitest::presetOpenFiles("Выберите программы", {"C:\\Tools\\fetch.exe", "C:\\Tools\\mail.exe"});
  auto two = chooseFilesToOpen(&owner, "Выберите программы", filter, true);
  ASSERT_TRUE(two.ok()) << two.error().message();
  // The result has two layers: ok() tells failure from success, and the optional inside tells a
  // choice from a cancel. Hence the double dereference below.
  ASSERT_TRUE(two->has_value());
  EXPECT_EQ(**two, (std::vector<std::string>{"C:\\Tools\\fetch.exe", "C:\\Tools\\mail.exe"}));
  auto dialogs = uitest::openFileDialogs();
  ASSERT_FALSE(dialogs.empty());
  using filters = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(dialogs.back().filters,
            (filters{{"Программы Windows (*.exe)", "*.exe"}, {"Все файлы (*.*)", "*.*"}}));
  // The filter index counts from one, so 1 is the first pair of the "label|pattern" string.
  EXPECT_EQ(dialogs.back().filterIndex, 1u);

  uitest::presetOpenFiles("Скриншот", {"C:\\Tools\\mail.exe"});
  auto one = chooseFilesToOpen(nullptr, "Скриншот", "Все файлы|*.*", false);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(**one, std::vector<std::string>{"C:\\Tools\\mail.exe"});

  // An empty preset list plays the cancel: the call succeeds, but holds no list of files.
  uitest::presetOpenFiles("Выберите программы", {});
  auto cancelled = chooseFilesToOpen(&owner, "Выберите программы", filter, true);
  ASSERT_TRUE(cancelled.ok());
  EXPECT_FALSE(cancelled->has_value());

  winsim::desktop::openFileAnswer broken;
  broken.error = 0xFFFF;
  // The preset call returns an error value, so false means the answer was accepted.
  ASSERT_FALSE(winsim::desktop::presetOpenFileAnswer("Выберите программы", broken));
  auto failed = chooseFilesToOpen(&owner, "Выберите программы", filter, true);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "диалог выбора файлов завершился с кодом 0xFFFF");
}

}  // namespace
