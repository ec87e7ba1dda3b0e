// The diagnostics dialog before a test (no tunnel), during one and after it
// (finished, and ended by an error), in both themes.
#include "speedtest_world.h"
#include "vpn/client/cmd/tessaline/ui/headericons_windows.h"

namespace tessaline::speeddialog {
namespace {

// Builds the diagnostics dialog in four states for screenshots without running a test. makeShot
// chooses the connection state, builds the dialog and, for the two end states, feeds it a made-up
// outcome through finishSpeedTestDialog. The pictures share one clientUI, created on first use and
// kept for the life of the process.
clientUI& shotClient() {
  static clientUI* ui = [] {
    auto* u = new clientUI();
    (void)loadHeaderIcons(*u);
    return u;
  }();
  return *ui;
}

speedTestDialogOutcome finishedOutcome() {
  speedTestDialogOutcome o;
  o.status = "Проверка завершена.";
  clientSpeedTestMeasurement& m = o.local;
  m.LatencySamples = 10;
  m.LatencyMinMS = 38.4;
  m.LatencyAverageMS = 41.7;
  m.LatencyMaxMS = 47.9;
  m.JitterMS = 2.3;
  m.PayloadProbeStatus = "ok";
  m.PayloadProbeMaxBytes = 65536;
  m.ConfiguredMTU = 1400;
  m.DownloadBytes = 150000000;
  m.DownloadDurationMS = 5230;
  // The rates agree with the bytes and times: 150000000 bytes in 5.23 s is 229.4 Mbit/s, and
  // 30000000 in 4.12 s is 58.3.
  m.DownloadMbps = 229.4;
  m.UploadBytes = 30000000;
  m.UploadDurationMS = 4120;
  m.UploadMbps = 58.3;
  m.WorkerCPUPercent = 6.8;
  m.TransportPath = "native_wintun";
  o.record.TestID = "5f0c2a9e41d7b3c8a6e90f12";
  // Copied once m is complete; a field set on m after this would be missing from the record.
  o.record.Client = m;
  nodeSpeedTestResult& n = o.record.Node;
  n.DurationMS = 10450;
  n.Samples = 42;
  n.PeakClientDownloadMbps = 236.1;
  n.PeakClientUploadMbps = 61.0;
  n.PeakCPUUsedPercent = 34.5;
  n.PeakMemoryUsedPercent = 41.2;
  n.TCPRetransSegmentsDelta = 18;
  n.TrafficControlStatus = "not_detected";
  o.record.Limits.PanelSpeedShapingStatus = "not_implemented";
  return o;
}

speedTestDialogOutcome failedOutcome() {
  speedTestDialogOutcome o;
  o.status = "Проверка завершена.";
  o.local.Error = "latency: нода не ответила ни на один диагностический запрос";
  o.local.PacketLossPercent = 100;
  o.local.ConfiguredMTU = 1360;
  o.err = base::newError(o.local.Error);
  o.record.TestID = "9a1b2c3d4e5f60718293a4b5";
  o.record.Client = o.local;
  o.record.NodeError = "данные ноды недоступны: HTTP 502";
  return o;
}

std::unique_ptr<QWidget> makeShot(const uitest::shot& s) {
  clientUI& ui = shotClient();
  speedTestDialogState state;
  state.connection = accountConnection{"127.0.0.1:1", "", "token"};
  // Only "before" has no tunnel; "during" stays exactly as built, since neither outcome below
  // applies to it.
  if (s.state != "before") {
    state.active = std::make_shared<tunnel>();
    state.server.ServerName = "Франкфурт-2";
    state.transport = "amneziawg";
  }
  // Nothing runs: the pictures show the states the outcome puts them in.
  speedTestDialog d = buildSpeedTestDialog(ui, state, nullptr);
  if (s.state == "after") finishSpeedTestDialog(ui, d.values, finishedOutcome());
  if (s.state == "failed") finishSpeedTestDialog(ui, d.values, failedOutcome());
  // The caller takes over the window; the rest of d ends here.
  return std::move(d.window);
}

TESSALINE_SCREENSHOT(speedtest_dialog, makeShot, "before", "during", "after", "failed");

}  // namespace
}  // namespace tessaline::speeddialog
