// The diagnostics dialog as a user meets it: opened without a tunnel or
// while a test runs it starts nothing and can be closed at once; opened on a
// connected client it runs one test through the service and the worker and
// shows its numbers, details and diagnosis; a refused start says so with the
// cards left empty; closed early, the test still ends in the log.
#include "speedtest_world.h"

namespace tessaline::speeddialog {
namespace {

using SpeedTestDialog = speedTestDialogFixture;

// Opens the diagnostics dialog over the shared speed-test world and checks it through its labels,
// bar and close button, then through the service's counters and the log. Each withDialog call
// blocks until the dialog is closed, so checks inside the callback see it live and checks after it
// see what remains. Tests that need a tunnel call connected() first. The coordinator and node
// outlive a single test, so counts are compared with a value taken beforehand, and changed node or
// coordinator settings are set again before the test ends.
TEST_F(SpeedTestDialog, WithoutATunnelNothingStartsAndCloseIsAtHand) {
  // Earlier tests in the process may have issued ids already, so only the difference counts.
  const size_t issued = world_->coordinator().issued().size();
  withDialog([&](QDialog& d, speedTestDialogValues& v) {
    EXPECT_EQ(d.windowTitle().toStdString(), "Диагностика связи Korvestane");
    EXPECT_EQ(shown(v.status),
              "Сначала подключите VPN. Диагностика выполняется только через активный туннель.");
    EXPECT_EQ(textColorOf(v.status), toQColor(warningColor));
    ASSERT_TRUE(v.close);
    EXPECT_TRUE(v.close->isEnabled());
    // A maximum of 0 would turn the bar into Qt's busy indicator; 100 with value 0 is a plain
    // empty bar.
    EXPECT_EQ(v.progress->maximum(), 100) << "an empty bar, not a marquee";
    EXPECT_EQ(v.progress->value(), 0);
    for (QLabel* card : {v.ping, v.jitter, v.loss, v.download, v.upload})
      EXPECT_EQ(shown(card), "—");
    uitest::click(v.close);
    EXPECT_FALSE(d.isVisible());
  });
  EXPECT_FALSE(ui_.speedTestRunning);
  EXPECT_EQ(world_->coordinator().issued().size(), issued) << "no start request";
}

TEST_F(SpeedTestDialog, TheEmptyBarShowsOnTheWindowInBothThemes) {
  for (bool dark : {false, true}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    // Set before the dialog is built and held for the whole pass, so the dialog is both created
    // and drawn in this theme.
    uitest::scopedTheme theme(dark);
    withDialog([&](QDialog& d, speedTestDialogValues& v) {
      ASSERT_EQ(v.progress->value(), 0);
      EXPECT_GE(uitest::entryFrameOf(v.progress, toQColor(windowColor)).contrast, 150)
          << "the empty bar must be seen";
      uitest::click(v.close);
      EXPECT_FALSE(d.isVisible());
    });
  }
}

TEST_F(SpeedTestDialog, SignedOutSaysWhyAndStartsNothing) {
  // Emptied while the tunnel is up, so the missing account is the only thing left to stop the
  // test.
  ui_.accountResponse = {};
  connected();
  // A fatal assertion inside connected() returns only from that helper, so the test has to stop
  // itself.
  if (HasFatalFailure()) return;
  const size_t issued = world_->coordinator().issued().size();
  withDialog([&](QDialog&, speedTestDialogValues& v) {
    EXPECT_EQ(shown(v.status),
              "Данные аккаунта недоступны: данные аккаунта недоступны — обновите список серверов "
              "или войдите заново");
    EXPECT_EQ(textColorOf(v.status), toQColor(warningColor));
    EXPECT_TRUE(v.close->isEnabled());
  });
  EXPECT_EQ(world_->coordinator().issued().size(), issued);
}

TEST_F(SpeedTestDialog, ConnectedRunsOneTestAndShowsWhatItMeasured) {
  connected();
  if (HasFatalFailure()) return;
  const size_t finished = world_->coordinator().finished().size();
  withDialog([&](QDialog&, speedTestDialogValues& v) {
    // These checks run before any waiting, so they see the dialog as it opened, with the test
    // still under way.
    EXPECT_EQ(shown(v.status), "Проверка задержки, потерь, целостности канала и скорости…");
    EXPECT_EQ(textColorOf(v.status), toQColor(accentColor));
    EXPECT_FALSE(v.close->isEnabled()) << "the test runs";
    EXPECT_EQ(v.progress->maximum(), 0) << "a marquee";
    EXPECT_TRUE(ui_.speedTestRunning);
    // waitUntil processes events while it polls; without that the outcome could not reach the
    // dialog on this thread.
    ASSERT_TRUE(waitUntil([&] { return v.close->isEnabled(); }, 60s)) << shown(v.status);
    EXPECT_EQ(shown(v.status), "Проверка завершена.");
    EXPECT_EQ(textColorOf(v.status), toQColor(successColor));
    EXPECT_EQ(v.progress->maximum(), 100);
    EXPECT_EQ(v.progress->value(), 100);
    for (QLabel* card : {v.ping, v.jitter, v.loss, v.download, v.upload})
      EXPECT_NE(shown(card), "—") << "every metric measured";
    EXPECT_EQ(shown(v.loss), "0.0");
    const std::string details = shown(v.details);
    // Only the start is compared, because the CPU figure that follows varies. The volumes come
    // from the plan: 300000 bytes show as 0.3 and 200000 as 0.2.
    EXPECT_EQ(details.rfind("MTU клиента: 1400 · проверка целостности TCP-пакета: успешно до "
                            "65536 байт\nОбъём: download 0.3 МБ · upload 0.2 МБ · CPU клиента ",
                            0),
              0u)
        << details;
    EXPECT_NE(details.find("\nНода — пик потока клиента: download "), std::string::npos) << details;
    EXPECT_EQ(details.find('\r'), std::string::npos);
    EXPECT_FALSE(shown(v.analysis).starts_with("Клиентский этап не завершён")) << shown(v.analysis);
    // The newest id belongs to this dialog, since no other test is started while it is open.
    const auto ids = world_->coordinator().issued();
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(shown(v.testID), "ID замера: " + ids.back() + " · сохранён в журнале диагностики");
    uitest::click(v.close);
  });
  EXPECT_FALSE(ui_.speedTestRunning);
  const auto done = world_->coordinator().finished();
  ASSERT_EQ(done.size(), finished + 1);
  // The byte counts are the first and third numbers of kPlan, and the MTU is the one the fixture
  // gave server_.
  EXPECT_EQ(done.back().DownloadBytes, 300000);
  EXPECT_EQ(done.back().UploadBytes, 200000);
  EXPECT_EQ(done.back().ConfiguredMTU, 1400);
  // Each test logs into its own folder, so the number of lines can be checked outright, with no
  // count taken beforehand.
  EXPECT_EQ(logLines("speed diagnostics requested; server=Франкфурт server_id=fra-1 "
                     "protocol=AmneziaWG 2.0 traffic_mode=exclude_domains configured_mtu=1400 "
                     "path=current_tunnel")
                .size(),
            1u);
  auto summary =
      logLines("speed diagnostics result; test_id=" + world_->coordinator().issued().back());
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_NE(summary[0].find(" client_download_bytes=300000 client_upload_bytes=200000 "),
            std::string::npos)
      << summary[0];
}

TEST_F(SpeedTestDialog, RefusedStartLeavesTheCardsEmptyAndFinishesNothing) {
  connected();
  if (HasFatalFailure()) return;
  // The coordinator is shared by the process, so this refusal would reach later tests if it were
  // left in place. A failed ASSERT in the callback leaves only the callback, so the call after
  // withDialog still runs.
  world_->coordinator().refuseStarts("нода перегружена");
  const size_t finished = world_->coordinator().finished().size();
  withDialog([&](QDialog&, speedTestDialogValues& v) {
    ASSERT_TRUE(waitUntil([&] { return v.close->isEnabled(); }, 30s));
    const std::string status = shown(v.status);
    EXPECT_EQ(status.rfind("Не удалось запустить проверку на выбранной ноде: ", 0), 0u) << status;
    EXPECT_NE(status.find("нода перегружена"), std::string::npos) << status;
    EXPECT_EQ(textColorOf(v.status), toQColor(errorColor));
    for (QLabel* card : {v.ping, v.jitter, v.loss, v.download, v.upload})
      EXPECT_EQ(shown(card), "—");
    EXPECT_EQ(shown(v.analysis).rfind("Клиентский этап не завершён: ", 0), 0u) << shown(v.analysis);
    EXPECT_EQ(shown(v.testID), "");
  });
  world_->coordinator().refuseStarts("");
  EXPECT_FALSE(ui_.speedTestRunning);
  EXPECT_EQ(world_->coordinator().finished().size(), finished) << "no finish call";
  EXPECT_TRUE(logLines("speed diagnostics result;").empty()) << "no summary line";
  EXPECT_EQ(logLines("speed diagnostics coordination failed; phase=start error=").size(), 1u);
}

TEST_F(SpeedTestDialog, ClosedEarlyTheTestGoesOnAndASecondDialogWaits) {
  connected();
  if (HasFatalFailure()) return;
  // The rate is in bits per second: 300000 bytes are 2400000 bits, about 3 seconds at 800000. That
  // leaves time to close the dialog and open a second one while the first test runs.
  world_->node().setRates(800000, 0);  // the download takes a few seconds
  withDialog([&](QDialog& d, speedTestDialogValues&) {
    ASSERT_TRUE(ui_.speedTestRunning);
    uitest::keyClick(&d, Qt::Key_Escape);
    EXPECT_FALSE(d.isVisible());
  });
  ASSERT_TRUE(ui_.speedTestRunning) << "closing does not stop the test";
  // The first test's start reaches the service from its own thread, maybe
  // only after the dialog closed: count from there.
  ASSERT_TRUE(waitUntil([&] { return !world_->coordinator().issued().empty(); }, 30s));
  const size_t issued = world_->coordinator().issued().size();
  withDialog([&](QDialog&, speedTestDialogValues& v) {
    EXPECT_EQ(shown(v.status), "Диагностика связи уже выполняется.");
    EXPECT_EQ(textColorOf(v.status), toQColor(warningColor));
    EXPECT_TRUE(v.close->isEnabled());
  });
  EXPECT_EQ(world_->coordinator().issued().size(), issued) << "the second starts nothing";
  // The node is shared too, so the slow rate must not carry over to later tests.
  world_->node().setRates(0, 0);
  EXPECT_TRUE(waitUntil([&] { return !ui_.speedTestRunning; }, 60s));
  // The second dialog issued no id, so the last one is still that of the test whose dialog was
  // closed early.
  EXPECT_EQ(
      logLines("speed diagnostics result; test_id=" + world_->coordinator().issued().back()).size(),
      1u);
}

// The outcome of a measurement that no probe answered, as the dialog shows
// it: only the loss is known, and the diagnosis begins with the failure.
TEST_F(SpeedTestDialog, NoProbeAnsweredShowsTheLossAlone) {
  connected();
  if (HasFatalFailure()) return;
  // Built directly and never run modally, so the outcome below is the only thing that changes it.
  speedTestDialog d = buildSpeedTestDialog(ui_, speedTestDialogStateOf(ui_), nullptr);
  speedTestDialogOutcome o;
  o.status = "Проверка завершена.";
  o.local.Error = "latency: нода не ответила ни на один диагностический запрос";
  o.local.PacketLossPercent = 100;
  // The error takes precedence over o.status: the dialog must show the failure text although the
  // status says the test completed.
  o.err = base::newError(o.local.Error);
  o.record.TestID = "00112233445566778899aabb";
  o.record.Client = o.local;
  // Raised by hand, as no test was started, so that the check below proves finishSpeedTestDialog
  // lowers it.
  ui_.speedTestRunning = true;
  finishSpeedTestDialog(ui_, d.values, o);
  // Read again from the window itself, so the checks cover the labels a user sees and not the
  // pointers passed in.
  speedTestDialogValues v = readSpeedTestDialog(*d.window);
  EXPECT_FALSE(ui_.speedTestRunning);
  EXPECT_EQ(shown(v.status),
            "Проверка завершилась с ошибкой: latency: нода не ответила ни на один диагностический "
            "запрос");
  EXPECT_EQ(textColorOf(v.status), toQColor(errorColor));
  EXPECT_EQ(shown(v.ping), "—");
  EXPECT_EQ(shown(v.jitter), "—");
  EXPECT_EQ(shown(v.loss), "100.0");
  EXPECT_EQ(shown(v.download), "—");
  EXPECT_EQ(shown(v.analysis).rfind("Клиентский этап не завершён: latency: ", 0), 0u);
  EXPECT_TRUE(v.close->isEnabled());
  // The id is shown for a failed measurement too, unlike a refused start, where the line stays
  // empty.
  EXPECT_EQ(shown(v.testID),
            "ID замера: 00112233445566778899aabb · сохранён в журнале диагностики");
}

}  // namespace
}  // namespace tessaline::speeddialog
