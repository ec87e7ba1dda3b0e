// What a refresh decides about a connected tunnel: a catalogue change that
// moves the active routing, and the end of the subscription, disconnect it;
// anything else leaves it alone. The tunnel's worker is a stand-in that has
// confirmed "down" already, so the disconnect's own road runs to its end.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/ui_session/session_world.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/routing/routing_presets_apply.h"
#include "vpn/client/cmd/tessaline/routing/routing_presets_selection.h"
#include "vpn/client/cmd/tessaline/routing/traffic_policy.h"
#include "vpn/client/cmd/tessaline/settings/settings.h"
#include "vpn/client/cmd/tessaline/ui/status_windows.h"
#include "vpn/client/cmd/tessaline/ui/upkeep_windows.h"

namespace tessaline {
namespace {

using namespace std::chrono_literals;
using testing::settle;
namespace fs = std::filesystem;

nlohmann::json bankCatalogue(const std::vector<std::string>& domains) {
  return nlohmann::json::array({{{"id", "bank"},
                                 {"name", "Банки"},
                                 {"mode", "all_except"},
                                 {"domains", domains},
                                 {"enabled", true}}});
}

class ReconnectDecision : public testing::signedInTest {
 protected:
  void SetUp() override {
    testing::signedInTest::SetUp();
    if (HasFatalFailure()) return;
    driver_ = std::make_unique<testbed::accountSessionDriver>(service());
  }

  // A connected tunnel whose worker stops as soon as it is asked.
  std::shared_ptr<tunnel> connectStandIn() {
    fs::path dir = fs::path(getenv("APPDATA")) / "standin";
    fs::create_directories(dir);
    auto t = std::make_shared<tunnel>();
    t->runMarkerPath = (dir / "run-1.marker").string();
    t->statusPath = (dir / "status-1.txt").string();
    std::ofstream(t->runMarkerPath) << "1";
    std::ofstream(t->statusPath) << "down";
    ui().active = t;
    ui().connectedAt = std::chrono::system_clock::now();
    return t;
  }
  void refreshOnce() {
    refreshServerSessionAsync(ui());
    ASSERT_TRUE(ui().serverRefreshBusy);
    ASSERT_TRUE(settle([&] { return !ui().serverRefreshBusy && !ui().busy; }));
  }
  bool logged(const std::string& line) {
    auto log = readDiagnosticLog();
    return log.ok() && log->find(line) != std::string::npos;
  }
  void expectDisconnected(const std::shared_ptr<tunnel>& t) {
    EXPECT_FALSE(ui().active);
    EXPECT_FALSE(fs::exists(t->runMarkerPath));
    EXPECT_EQ(ui().statusTitle->text().toStdString(), "VPN выключен");
  }

  std::unique_ptr<testbed::accountSessionDriver> driver_;
};

TEST_F(ReconnectDecision, ACatalogueChangeThatMovesTheActiveRoutingDisconnects) {
  driver_->setCatalogue(bankCatalogue({"bank.example"}), "1");
  clientSettings s = ui().settings;
  s.TrafficMode = "exclude_domains";
  s.RoutingPresetIDs = {routingPresetSelectionToken("all_except", "bank")};
  ASSERT_FALSE(saveClientSettings(s));
  ui().settings = loadClientSettings();
  // The first refresh brings the preset's rules in while nothing is connected.
  refreshOnce();
  ASSERT_EQ(trafficPolicy(ui().settings, "exclude_domains").domains,
            std::vector<std::string>{"bank.example"});

  // The same catalogue again: the tunnel stays.
  auto t = connectStandIn();
  refreshOnce();
  EXPECT_EQ(ui().active, t);

  driver_->setCatalogue(bankCatalogue({"bank.example", "more.example"}), "2");
  refreshOnce();
  EXPECT_EQ(trafficPolicy(ui().settings, "exclude_domains").domains.size(), 2u);
  EXPECT_TRUE(
      logged("active routing policy changed after catalogue refresh; disconnecting stale tunnel "
             "snapshot"));
  expectDisconnected(t);
  EXPECT_EQ(ui().protectionValue->text().toStdString(),
            protectionLabel(ui().settings, ui().settings.killSwitchEnabled()));
}

TEST_F(ReconnectDecision, TheEndOfTheSubscriptionDisconnects) {
  auto t = connectStandIn();
  driver_->endSubscription(client_->name());
  refreshOnce();
  ASSERT_EQ(ui().serverCombo->count(), 1);
  EXPECT_EQ(ui().serverCombo->itemText(0).toStdString(), "VPN недоступен — нужна подписка");
  expectDisconnected(t);
  EXPECT_FALSE(ui().accountLogoutInProgress);
  EXPECT_TRUE(signedIn(ui()));
}

TEST_F(ReconnectDecision, AFailedRefreshLeavesTheTunnelAlone) {
  auto t = connectStandIn();
  driver_->refuseRefresh(1);
  refreshOnce();
  EXPECT_EQ(ui().active, t);
  EXPECT_TRUE(fs::exists(t->runMarkerPath));
  ui().active = nullptr;
}

}  // namespace
}  // namespace tessaline
