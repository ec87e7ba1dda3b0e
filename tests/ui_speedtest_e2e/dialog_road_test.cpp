// The diagnostics dialog on the main road: signed in and connected through
// the window, the user opens it; the service opens a test at the node
// diagnostics behind the VPN node, the real worker measures through its
// native AmneziaWG tunnel, and the dialog shows the numbers the node itself
// counted, with the node's telemetry from the service's finish.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "testbed/account-service/speed_test_routes.h"
#include "testbed/node-diagnostics/node_diagnostics.h"
#include "testbed/node-diagnostics/pacer.h"
#include "tests/ui_road_e2e/main_road_fixture.h"
#include "tests/ui_speedtest/dialog_reader.h"

namespace tessaline::uitest {
namespace {

using namespace std::chrono_literals;
using speeddialog::withSpeedTestDialog;

constexpr int64_t kRate = 16000000;  // bits per second, each way

class SpeedDialogRoad : public mainRoadFixture {
 protected:
  void SetUp() override {
    // The worker inherits it: a short plan keeps the test quick.
    ::setenv("TESSALINE_SPEED_TEST_PLAN", "4000000,2000000,4000000,4000000", 1);
    mainRoadFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ::testbed::nodeDiagnostics::options n;
    n.host = testbed::Topology::internetHostAddress();
    n.netns = topo_->internetNamespace();
    auto node = ::testbed::nodeDiagnostics::start(n);
    ASSERT_TRUE(node.ok()) << node.error().message();
    diag_ = std::move(*node);
    diag_->setRates(kRate, kRate);
    ::testbed::speedTestNodeLink link;
    link.baseURL = [this] { return diag_->baseURL(); };
    link.pin = [this] { return diag_->pin(); };
    link.issue = [this](const std::string& id) { return diag_->issue(id); };
    link.finish = [this](const std::string& id) { return diag_->finish(id); };
    coordinator_ = std::make_unique<::testbed::speedTestCoordinator>(link);
    // The same service again, now opening and closing speed tests; its CA
    // takes the place of the first one's among the roots.
    const std::string firstCA = service_->caPEM();
    service_->stop();
    service_.reset();
    ::testbed::accountService::options opts;
    opts.port = kServicePort;
    opts.caFile = (root_ / "speed-service-ca.pem").string();
    opts.routes = coordinator_->routes();
    auto svc = ::testbed::accountService::start(opts);
    ASSERT_TRUE(svc.ok()) << svc.error().message();
    service_ = std::move(*svc);
    std::string roots;
    {
      std::ifstream in(root_ / "ca.pem");
      roots.assign(std::istreambuf_iterator<char>(in), {});
    }
    if (auto at = roots.find(firstCA); at != std::string::npos) roots.erase(at, firstCA.size());
    std::ofstream(root_ / "ca.pem", std::ios::trunc) << roots << service_->caPEM();
  }
  void TearDown() override {
    mainRoadFixture::TearDown();
    diag_.reset();
    ::unsetenv("TESSALINE_SPEED_TEST_PLAN");
  }

  std::unique_ptr<::testbed::nodeDiagnostics> diag_;
  std::unique_ptr<::testbed::speedTestCoordinator> coordinator_;
};

TEST_F(SpeedDialogRoad, DialogShowsWhatTheNodeCountedThroughTheTunnel) {
  const serverConfig s = node(0, "Рига");
  account({s});
  openAndSignIn();
  if (HasFatalFailure()) return;
  ui_->serverCombo->setCurrentIndex(1);
  connectAndWait("Активный протокол: AmneziaWG 2.0");
  if (HasFatalFailure()) return;

  withSpeedTestDialog(*ui_, [&](QDialog&, speedTestDialogValues& v) {
    EXPECT_EQ(shown(v.status), "Проверка задержки, потерь, целостности канала и скорости…");
    ASSERT_TRUE(waitUntil([&] { return v.close->isEnabled(); }, 100000)) << shown(v.status);
    EXPECT_EQ(shown(v.status), "Проверка завершена.") << shown(v.analysis);
    for (QLabel* card : {v.ping, v.jitter, v.loss, v.download, v.upload})
      EXPECT_NE(shown(card), "—");
    EXPECT_NE(shown(v.details).find("\nНода — пик потока клиента: download "), std::string::npos)
        << shown(v.details);
    ASSERT_FALSE(coordinator_->issued().empty());
    EXPECT_EQ(shown(v.testID),
              "ID замера: " + coordinator_->issued().back() + " · сохранён в журнале диагностики");
    click(v.close);
  });
  EXPECT_FALSE(ui_->speedTestRunning);

  ASSERT_EQ(coordinator_->finished().size(), 1u);
  const clientSpeedTestMeasurement m = coordinator_->finished().back();
  const auto rec = diag_->record(coordinator_->issued().back());
  EXPECT_EQ(m.TransportPath, "native_wintun");
  EXPECT_EQ(m.ConfiguredMTU, 1360) << "the node names no MTU of its own";
  EXPECT_EQ(m.DownloadBytes, rec.downloadBytes);
  EXPECT_EQ(m.UploadBytes, rec.uploadBytes);
  EXPECT_EQ(m.DownloadBytes, 4000000);
  EXPECT_GE(m.TunnelRXDelta, m.DownloadBytes);
  EXPECT_EQ(rec.sources, std::set<std::string>{"10.66.0.2"}) << "only from inside the tunnel";
  EXPECT_GE(m.DownloadMbps, ::testbed::measuredFloorMbps(m.DownloadBytes, rec.downloadSpan, kRate));
  EXPECT_LE(m.DownloadMbps, ::testbed::pacedCeilingMbps(m.DownloadBytes, kRate));
  size_t summaries = 0;
  for (const auto& line : logMessages())
    summaries += line.rfind("speed diagnostics result; test_id=" + coordinator_->issued().back() +
                                " server=Рига server_id=Рига protocol=AmneziaWG 2.0 ",
                            0) == 0;
  EXPECT_EQ(summaries, 1u);

  disconnectAndWait();
}

}  // namespace
}  // namespace tessaline::uitest
