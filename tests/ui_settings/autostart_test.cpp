// Autostart as Windows sees it: the per-user Run value written by a save of
// the settings dialog with the quoted path of the executable that saved,
// removed by a save with the box unchecked, and the failures of each step.
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCheckBox>
#include <QDialog>
#include <QPushButton>

#include "platform/win/windows_base.h"
#include "platform/winsim/host_paths.h"
#include "platform/winsim/net_faults.h"
#include "tests/ui_settings/settings_fixture.h"
#include "vpn/client/cmd/tessaline/dialogs/dialog_entries_windows.h"
#include "vpn/client/cmd/tessaline/ui/autostart_windows.h"

extern char** environ;

namespace tessaline::testing {
namespace {

namespace fs = std::filesystem;
const char* const kAutoStartBox = "Запускать клиент и подключать VPN при входе в Windows";
const char* const kChildEnv = "TESSALINE_TEST_AUTOSTART_CHILD";

std::string selfPath() {
  return fs::read_symlink("/proc/self/exe").string();
}

// The executable as a copy in a folder whose names have spaces, the way a
// per-user install under the profile looks.
fs::path copyIntoFolderWithSpaces(const fs::path& root) {
  fs::path dir = root / "Мои программы" / "Tessaline Client";
  fs::create_directories(dir);
  fs::path exe = dir / "tessaline client.exe";
  std::error_code ec;
  fs::create_hard_link(selfPath(), exe, ec);
  if (ec) fs::copy_file(selfPath(), exe, fs::copy_options::overwrite_existing);
  return exe;
}

int runChild(const fs::path& exe, const std::string& filter) {
  std::string arg0 = exe.string();
  std::string arg1 = "--gtest_filter=" + filter;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  ::setenv(kChildEnv, ::getenv("TESSALINE_WINSIM_DIR"), 1);
  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, arg0.c_str(), nullptr, nullptr, argv, environ);
  ::unsetenv(kChildEnv);
  if (rc != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Run by the copy: registers whatever executable it is.
TEST(AutoStartChild, RegistersTheRunningExecutable) {
  const char* host = ::getenv(kChildEnv);
  if (!host) GTEST_SKIP() << "runs as the child of the folder-with-spaces test";
  // The harness gave this process a host of its own; the Run value belongs
  // to the parent's.
  ::setenv("TESSALINE_WINSIM_DIR", host, 1);
  ASSERT_FALSE(setAutoStart(true));
}

class AutoStartTest : public SettingsWorldTest {
 protected:
  void saveWithAutoStart(bool on) {
    driver_->onNextDialog([on](QDialog* d) {
      QCheckBox* box = checkBoxNamed(d, kAutoStartBox);
      if (box->isChecked() != on) click(box);
      saveExpectingClose(d);
    });
    openSettings(*ui_);
  }
};

TEST_F(AutoStartTest, PathWithSpacesIsOneQuotedString) {
  fs::path exe = copyIntoFolderWithSpaces(folders_->root());
  ASSERT_EQ(runChild(exe, "AutoStartChild.*"), 0);
  EXPECT_EQ(runValue(), "\"" + exe.string() + "\"");
  // A moved executable is registered anew by the next save.
  saveWithAutoStart(true);
  EXPECT_EQ(runValue(), "\"" + selfPath() + "\"");
}

TEST_F(AutoStartTest, OnWritesOffRemovesAndOffAgainIsQuiet) {
  saveWithAutoStart(true);
  EXPECT_EQ(runValue(), "\"" + selfPath() + "\"");
  EXPECT_TRUE(ui_->settings.AutoStart);
  EXPECT_EQ(storedSettingsJSON().value("autostart", false), true);
  saveWithAutoStart(false);
  EXPECT_FALSE(runValue());
  saveWithAutoStart(false);
  EXPECT_FALSE(runValue());
  EXPECT_TRUE(newBoxes().empty());
  EXPECT_FALSE(storedSettingsJSON().contains("autostart"));
}

TEST_F(AutoStartTest, FailuresCarryTheirStepAndTheWindowsCause) {
  struct row {
    const char* call;
    bool enable;
    std::string prefix;
  };
  const row rows[] = {
      {"RegCreateKeyExW", true, "не удалось открыть раздел реестра автозапуска: "},
      {"RegSetValueExW", true, "не удалось прописать автозапуск: "},
      {"RegDeleteValueW", false, "не удалось убрать автозапуск: "},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.call);
    ASSERT_FALSE(winsim::netfaults::failCall(r.call, 1, win::ERROR_ACCESS_DENIED));
    base::Error err = setAutoStart(r.enable);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind(r.prefix, 0), 0u) << err.message();
    EXPECT_TRUE(base::is(err, base::winError(win::ERROR_ACCESS_DENIED)));
  }
}

TEST_F(AutoStartTest, SaveThatCannotSetAutostartStoresNothing) {
  const std::string before = storedSettingsJSON().dump();
  driver_->onNextDialog([this](QDialog* d) {
    click(checkBoxNamed(d, kAutoStartBox));
    ASSERT_FALSE(winsim::netfaults::failCall("RegSetValueExW", 1, win::ERROR_ACCESS_DENIED));
    click(buttonNamed(d, "Сохранить"));
    auto shown = newBoxes();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, "Настройки");
    EXPECT_EQ(shown[0].flags, 16u);
    EXPECT_EQ(shown[0].text.rfind("Не удалось настроить автозапуск: не удалось прописать", 0), 0u)
        << shown[0].text;
    EXPECT_TRUE(d->isVisible());
    click(buttonNamed(d, "Отмена"));
  });
  openSettings(*ui_);
  EXPECT_EQ(storedSettingsJSON().dump(), before);
  EXPECT_FALSE(runValue());
}

}  // namespace
}  // namespace tessaline::testing
