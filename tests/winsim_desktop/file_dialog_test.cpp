#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QPushButton>

#include "base/utf16.h"
#include "platform/win/commdlg.h"
#include "platform/win/desktop_widgets.h"
#include "platform/win/fileapi.h"
#include "tests/uitest/uitest.h"

namespace {

using namespace win;
namespace fs = std::filesystem;
using tessaline::uitest::driveC;
using tessaline::uitest::openFileDialogs;
using tessaline::uitest::presetOpenFiles;

constexpr char16_t kFilter[] = u"Программы Windows (*.exe)\0*.exe\0Все файлы (*.*)\0*.*\0";
constexpr char16_t kTitle[] = u"Выберите программы";

void makeFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << content;
}

// The chosen strings of the buffer, up to the double NUL.
std::vector<std::u16string> bufferParts(const WCHAR* buf) {
  std::vector<std::u16string> out;
  while (*buf) {
    out.emplace_back(buf);
    buf += out.back().size() + 1;
  }
  return out;
}

class FileDialogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tessaline::uitest::clearBoxes();
    makeFile(driveC() / "Tools" / "fetch.exe", "fetch");
    makeFile(driveC() / "Tools" / "mail.exe", "mail");
    cwd_ = fs::current_path();
    buf_.assign(1024, u'\0');
    ofn_ = OPENFILENAMEW{};
    ofn_.lStructSize = sizeof ofn_;
    ofn_.lpstrFilter = kFilter;
    ofn_.nFilterIndex = 1;
    ofn_.lpstrFile = buf_.data();
    ofn_.nMaxFile = static_cast<DWORD>(buf_.size());
    ofn_.lpstrTitle = kTitle;
    ofn_.Flags = OFN_EXPLORER | OFN_ALLOWMULTISELECT | OFN_FILEMUSTEXIST | OFN_NOCHANGEDIR;
  }
  void TearDown() override { fs::current_path(cwd_); }

  fs::path cwd_;
  std::u16string buf_;
  OPENFILENAMEW ofn_;
};

TEST_F(FileDialogTest, SeveralFilesComeBackAsFolderAndNames) {
  presetOpenFiles("Выберите программы", {"C:\\Tools\\fetch.exe", "C:\\Tools\\mail.exe"});
  ASSERT_TRUE(GetOpenFileNameW(&ofn_));
  EXPECT_EQ(CommDlgExtendedError(), 0u);
  EXPECT_EQ(bufferParts(buf_.data()),
            (std::vector<std::u16string>{u"C:\\Tools", u"fetch.exe", u"mail.exe"}));
  EXPECT_EQ(ofn_.nFileOffset, 9);
  EXPECT_EQ(fs::current_path(), cwd_) << "OFN_NOCHANGEDIR";

  auto rec = openFileDialogs();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].title, "Выберите программы");
  using filters = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(rec[0].filters,
            (filters{{"Программы Windows (*.exe)", "*.exe"}, {"Все файлы (*.*)", "*.*"}}));
  EXPECT_EQ(rec[0].filterIndex, 1u);
  EXPECT_EQ(rec[0].answer.size(), 2u);
}

// A Windows path of the answer names the host file behind drive C:.
TEST_F(FileDialogTest, OneFileIsAFullPathThatOpens) {
  presetOpenFiles("Выберите программы", {"C:\\Tools\\fetch.exe"});
  ofn_.Flags &= ~OFN_NOCHANGEDIR;
  ASSERT_TRUE(GetOpenFileNameW(&ofn_));
  EXPECT_EQ(std::u16string(buf_.data()), u"C:\\Tools\\fetch.exe");
  EXPECT_EQ(buf_[std::u16string(buf_.data()).size() + 1], u'\0') << "double NUL";
  EXPECT_EQ(ofn_.nFileOffset, 9);
  EXPECT_EQ(ofn_.nFileExtension, 15);
  EXPECT_EQ(fs::current_path(), driveC() / "Tools") << "without OFN_NOCHANGEDIR";

  HANDLE f = CreateFileW(buf_.data(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  char data[16] = {};
  DWORD n = 0;
  EXPECT_TRUE(ReadFile(f, data, sizeof data, &n, nullptr));
  EXPECT_EQ(std::string(data, n), "fetch");
  CloseHandle(f);
}

TEST_F(FileDialogTest, CancelsAndFailuresSayWhichIsWhich) {
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    DWORD presetError;
    DWORD flagsOff;
    DWORD maxFile;
    DWORD error;
  };
  const Case cases[] = {
      {"cancel", {}, 0, 0, 1024, 0},
      {"dialog fails", {}, CDERR_DIALOGFAILURE, 0, 1024, CDERR_DIALOGFAILURE},
      {"two files without multi-select",
       {"C:\\Tools\\fetch.exe", "C:\\Tools\\mail.exe"},
       0,
       OFN_ALLOWMULTISELECT,
       1024,
       FNERR_INVALIDFILENAME},
      {"a file that does not exist", {"C:\\Tools\\gone.exe"}, 0, 0, 1024, FNERR_INVALIDFILENAME},
      {"an unmapped drive", {"D:\\x.exe"}, 0, 0, 1024, FNERR_INVALIDFILENAME},
      {"buffer too small", {"C:\\Tools\\fetch.exe"}, 0, 0, 8, FNERR_BUFFERTOOSMALL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    winsim::desktop::openFileAnswer a;
    a.paths = c.paths;
    a.error = c.presetError;
    ASSERT_FALSE(winsim::desktop::presetOpenFileAnswer("Выберите программы", a));
    ofn_.Flags &= ~c.flagsOff;
    ofn_.nMaxFile = c.maxFile;
    EXPECT_FALSE(GetOpenFileNameW(&ofn_));
    EXPECT_EQ(CommDlgExtendedError(), c.error);
    if (c.error == FNERR_BUFFERTOOSMALL) {
      EXPECT_EQ(buf_[0], u'\x14') << "the size it needs";
    }
  }
  ofn_.lStructSize = 12;
  EXPECT_FALSE(GetOpenFileNameW(&ofn_));
  EXPECT_EQ(CommDlgExtendedError(), CDERR_STRUCTSIZE);
}

// Without a preset, the host's own dialog is shown over the owner; the
// person picks a file in it.
TEST_F(FileDialogTest, TheRealDialogSpeaksRussianAndAnswersWindowsPaths) {
  QWidget owner;
  tessaline::uitest::showAndWait(&owner);
  ofn_.hwndOwner = WindowFromWidget(&owner);
  ofn_.lpstrInitialDir = u"C:\\Tools";
  QStringList labels, filters;
  QString title, dir;
  QWidget* parent = nullptr;
  winsim::desktop::driveNextFileDialog([&](QFileDialog& d) {
    title = d.windowTitle();
    parent = d.parentWidget();
    filters = d.nameFilters();
    dir = d.directory().absolutePath();
    for (auto* l : d.findChildren<QLabel*>()) labels << l->text();
    for (auto* b : d.findChildren<QPushButton*>()) labels << b->text();
    d.selectFile(QString::fromStdString((driveC() / "Tools" / "mail.exe").string()));
    QMetaObject::invokeMethod(&d, "accept");
  });
  ASSERT_TRUE(GetOpenFileNameW(&ofn_));
  EXPECT_EQ(std::u16string(buf_.data()), u"C:\\Tools\\mail.exe");
  EXPECT_EQ(title, "Выберите программы");
  EXPECT_EQ(parent, &owner);
  EXPECT_EQ(dir, QString::fromStdString((driveC() / "Tools").string()));
  EXPECT_EQ(filters.size(), 2);
  for (const char* want : {"Папка:", "Имя файла:", "Тип файлов:", "Открыть", "Отмена"}) {
    EXPECT_TRUE(labels.contains(want)) << want << " in " << labels.join("|").toStdString();
  }
  // The dialog's history is the simulated user's.
  EXPECT_TRUE(fs::exists(tessaline::uitest::profileDir() / "AppData" / "Local" / "QtProject.conf"));
}

// Windows cleans ".." at a drive's root, so a path never leaves its drive;
// a drive nobody mapped does not exist.
TEST(DriveMapTest, PathsStayOnTheirDrive) {
  makeFile(driveC() / "etc" / "passwd", "drive");
  auto open = [](const char16_t* path) {
    HANDLE f = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    std::string data;
    if (f == INVALID_HANDLE_VALUE) return std::make_pair(GetLastError(), data);
    char buf[16];
    DWORD n = 0;
    ReadFile(f, buf, sizeof buf, &n, nullptr);
    CloseHandle(f);
    return std::make_pair(DWORD{0}, std::string(buf, n));
  };
  EXPECT_EQ(open(u"C:\\..\\..\\etc\\passwd"), std::make_pair(DWORD{0}, std::string("drive")));
  EXPECT_EQ(open(u"c:/etc/passwd"), std::make_pair(DWORD{0}, std::string("drive")));
  EXPECT_EQ(open(u"D:\\etc\\passwd").first, ERROR_PATH_NOT_FOUND);
  EXPECT_EQ(open(u"C:etc\\passwd").first, ERROR_PATH_NOT_FOUND) << "drive-relative";
}

}  // namespace
