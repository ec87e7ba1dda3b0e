// The update card and the installation as a person meets them: the check
// shows a verified download, a click re-checks, confirms, tears down and
// starts the installer, and every refusal is said in the card.
#include <gtest/gtest.h>

#include <QTest>

#include "base/hex.h"
#include "platform/winsim/message_box_log.h"
#include "tests/ui_update/ui_update_world.h"
#include "vpn/client/cmd/tessaline/common/running_executable.h"

namespace tessaline::testing {
namespace {

using namespace std::chrono_literals;

// Takes a published release through the client's update path, from the first check to the started
// installer or a refusal. The fixture publishes 1.1.0, starts the checks and waits for the
// finished download, so each test begins with an update on offer. From there a test clicks the
// button, which re-checks the release with the service, or calls launchVerifiedUpdate itself to
// begin after that step. Results are read from the card's text, the recorded message boxes, the
// log and the marker file, which the installer script writes when it runs.
std::string labelOf(const clientUI& ui) {
  return ui.updateLabel->text().toStdString();
}

class UpdateFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    marker = w.root() / "installer-args.txt";
    bytes = w.release("1.1.0", marker);
    ASSERT_FALSE(bytes.empty());
    manifest = w.publish("1.1.0", bytes);
    // The release has to be published before this, so that the first check already finds it.
    startUpdateChecks(w.ui);
    // Both conditions are needed: the path says the download is offered, and idle says no check is
    // still running that could disturb what the test changes next.
    ASSERT_TRUE(w.waitFor([&] { return !w.ui.updatePath.empty() && w.checkIdle(); }));
    // Kept apart because a refusal empties ui.updatePath, while the tests still need to ask
    // whether the file is there.
    download = w.ui.updatePath;
  }

  updateWindow w;
  // As long as this file does not exist, no installer has finished its script.
  fs::path marker;
  std::string bytes, download;
  // Kept so that a test can publish the same release with one field changed.
  nlohmann::json manifest;
};

TEST_F(UpdateFlow, AVerifiedDownloadIsOfferedAndInstalled) {
  EXPECT_FALSE(w.ui.updateCard->isHidden());
  EXPECT_FALSE(w.ui.updateBtn->isHidden());
  EXPECT_EQ(labelOf(w.ui), "Версия 1.1.0 загружена и проверена по SHA-256.");
  EXPECT_EQ(download, (w.updatesDir() / "Korvestane_VPN_1.1.0.exe").string());
  (void)winsim::clearMessageBoxes();
  // The answer has to be in place before the click, since the box is answered while the flow runs.
  ASSERT_FALSE(winsim::presetMessageBoxAnswer("Обновление Korvestane", win::IDOK));

  QTest::mouseClick(w.ui.updateBtn, Qt::LeftButton);
  // Checked before any event is processed: the click itself sets the flag and the text, and the
  // re-check's result comes later.
  EXPECT_TRUE(w.ui.updatePreflightBusy);
  EXPECT_EQ(labelOf(w.ui), "Повторно проверяю релиз, источник и SHA-256…");
  // The marker comes from the installer's process and the exit request from the client, so either
  // may be first and the wait asks for both.
  ASSERT_TRUE(w.waitFor([&] { return fs::exists(marker) && w.ui.exitRequested; }))
      << readAll(w.logPath());

  auto boxes = winsim::recordedMessageBoxes();
  ASSERT_TRUE(boxes.ok());
  ASSERT_EQ(boxes->size(), 1u);
  EXPECT_EQ((*boxes)[0].title, "Обновление Korvestane");
  EXPECT_EQ((*boxes)[0].flags, 33u);
  EXPECT_EQ((*boxes)[0].text,
            "Релиз, источник и SHA-256 проверены. Запустить обновление? Текущее приложение будет "
            "закрыто.");
  auto exe = runningExecutable();
  ASSERT_TRUE(exe.ok());
  // Three options, each followed by its value, one to a line. The comparison fixes their order
  // too, and the hash is that of the very bytes published.
  EXPECT_EQ(readAll(marker), "-install-update\n" + *exe + "\n-wait-update-pid\n" +
                                 std::to_string(getpid()) + "\n-expected-update-sha256\n" +
                                 base::sha256Hex(bytes) + "\n");
  EXPECT_TRUE(
      w.logged("update installation confirmed by user; path=Korvestane_VPN_1.1.0.exe "
               "tunnel_active=false"));
  EXPECT_TRUE(
      w.logged("verified updater started after confirmed teardown; "
               "path=Korvestane_VPN_1.1.0.exe"));
  EXPECT_TRUE(w.waitFor([&] { return w.ui.mw->isHidden(); })) << "the client closes";
  EXPECT_FALSE(w.ui.updateStop) << "the checks are stopped";
}

TEST_F(UpdateFlow, CancellingTheConfirmationKeepsTheDownload) {
  (void)winsim::clearMessageBoxes();
  ASSERT_FALSE(winsim::presetMessageBoxAnswer("Обновление Korvestane", win::IDCANCEL));
  QTest::mouseClick(w.ui.updateBtn, Qt::LeftButton);
  ASSERT_TRUE(w.waitFor([&] { return !w.ui.updatePreflightBusy; }));
  // Waited for separately, as the log line may come after the re-check's flag is cleared.
  ASSERT_TRUE(w.waitFor([&] {
    return w.logged("update installation cancelled by user; path=Korvestane_VPN_1.1.0.exe");
  }));
  // A cancel leaves the file, its path and the button as they were, so the update can be started
  // again.
  EXPECT_EQ(w.ui.updatePath, download);
  EXPECT_TRUE(fs::exists(download));
  EXPECT_FALSE(w.ui.updateBtn->isHidden());
  EXPECT_FALSE(w.ui.updateInstallBusy);
  EXPECT_FALSE(w.ui.exitRequested);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(UpdateFlow, AReleaseChangedSinceTheDownloadCancels) {
  auto changed = manifest;
  // Only the hash differs and the version stays 1.1.0, so comparing versions alone would miss the
  // change.
  changed["sha256"] = base::sha256Hex(bytes + "?");
  w.svc().updates().publish("windows", {changed});
  QTest::mouseClick(w.ui.updateBtn, Qt::LeftButton);
  ASSERT_TRUE(w.waitFor([&] { return !w.ui.updatePreflightBusy; }));
  EXPECT_EQ(labelOf(w.ui),
            "Установка отменена: опубликованный релиз изменился — выполните повторную загрузку");
  EXPECT_FALSE(fs::exists(download)) << "the download is deleted";
  EXPECT_TRUE(w.ui.updatePath.empty());
  EXPECT_TRUE(w.ui.updateBtn->isHidden());
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(UpdateFlow, AFileChangedAfterTheCheckIsRefusedAndDeleted) {
  {
    // The inner block closes the stream, so the extra bytes are in the file before the launch
    // looks at it.
    std::ofstream out(download, std::ios::binary | std::ios::app);
    out << "tampered";
  }
  (void)winsim::clearMessageBoxes();
  // A copy is passed, so the call does not depend on ui.pendingUpdate, which belongs to the state
  // it may change.
  updateManifest pending = w.ui.pendingUpdate;
  // Called directly to pass over the re-check and reach the file check made just before the start.
  // Eight bytes were appended, so the refusal already speaks of the size.
  launchVerifiedUpdate(w.ui, download, pending);
  auto boxes = winsim::recordedMessageBoxes();
  ASSERT_TRUE(boxes.ok());
  ASSERT_EQ(boxes->size(), 1u);
  EXPECT_EQ((*boxes)[0].flags, 16u);
  EXPECT_EQ((*boxes)[0].text,
            "Установка отменена: загруженный файл изменился после проверки.\n\n"
            "размер загруженного EXE не совпадает с опубликованным");
  EXPECT_FALSE(fs::exists(download));
  EXPECT_TRUE(w.ui.updatePath.empty());
  EXPECT_FALSE(w.ui.updateInstallBusy);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(UpdateFlow, APendingConnectThatNeverEndsStopsTheInstall) {
  // Makes the client look as if a connect were under way; nothing in the test ever sends on the
  // done channel, so waiting for it can only time out.
  w.ui.connectionCancel = newStopSignal();
  w.ui.connectionDone = std::make_shared<base::Channel<base::Error>>(1);
  uint64_t attempt = w.ui.connectionAttempt;
  updateManifest pending = w.ui.pendingUpdate;
  launchVerifiedUpdate(w.ui, download, pending);
  EXPECT_EQ(w.ui.connectionAttempt, attempt + 1) << "the attempt's own result is now stale";
  EXPECT_FALSE(w.ui.connectionCancel);
  // Both flags are up when the call returns, so the wait for the connect goes on in the background
  // and the window is not blocked.
  EXPECT_TRUE(w.ui.updateInstallBusy);
  EXPECT_TRUE(w.ui.busy);
  // The client gives up after 20 seconds; 40 leaves room for that and for the result to reach the
  // card.
  ASSERT_TRUE(w.waitFor([&] { return !w.ui.updateInstallBusy; }, 40000));
  EXPECT_EQ(labelOf(w.ui),
            "Установка не запущена: незавершённое VPN-подключение не остановилось за 20s; "
            "установщик не запущен");
  EXPECT_FALSE(w.ui.busy);
  EXPECT_FALSE(w.ui.exitRequested);
  EXPECT_FALSE(fs::exists(marker)) << "no installer";
  EXPECT_TRUE(fs::exists(download)) << "the verified download stays";
}

TEST_F(UpdateFlow, ANewerCheckWithoutReleaseClearsTheCard) {
  // The answer names a version older than the one downloaded and offers no update, so the 1.1.0 on
  // the card no longer stands.
  w.svc().updates().publish("windows", {nlohmann::json{{"available", true},
                                                       {"update_available", false},
                                                       {"latest_version", "1.0.0"}}});
  checkForUpdateAsync(w.ui, w.svc().gateway());
  // The path is still set when the check is started, so this cannot pass before the new answer has
  // been applied.
  ASSERT_TRUE(w.waitFor([&] { return w.ui.updatePath.empty() && w.checkIdle(); }));
  EXPECT_TRUE(w.ui.updateCard->isHidden());
  EXPECT_TRUE(w.ui.updateBtn->isHidden());
  EXPECT_FALSE(fs::exists(download)) << "old downloads are cleaned up";
}

}  // namespace
}  // namespace tessaline::testing
