// The account dialog's lines from the service's overview, and the overview's
// decoding.
#include <gtest/gtest.h>

#include <cstddef>
#include <limits>

#include <nlohmann/json.hpp>

#include "vpn/client/cmd/tessaline/account/account_overview.h"
#include "vpn/client/cmd/tessaline/dialogs/account_device_text.h"

namespace tessaline {
namespace {

accountDevice device(const char* type, const char* os, const char* version, bool enabled) {
  accountDevice d;
  d.ClientType = type;
  d.OS = os;
  d.ClientVersion = version;
  d.Enabled = enabled;
  return d;
}

TEST(AccountDeviceLines, ClientLine) {
  struct Case {
    accountDevice d;
    const char* want;
  };
  const Case cases[] = {
      {device("—", "Windows", "1.2.3", true), "Windows · v1.2.3 · Активно"},
      {device("", "", "", false), "Тип клиента не определён · Неактивно"},
      {device(" desktop ", " Windows 11 ", " 2.0 ", true), "desktop · Windows 11 · v2.0 · Активно"},
      {device("mobile", "—", "—", true), "mobile · Активно"},
      {device("  ", "\n", "", true), "Тип клиента не определён · Активно"},
      {device("desk\ntop", "Android", "", false), "desk top · Android · Неактивно"},
  };
  for (const Case& c : cases) EXPECT_EQ(accountDeviceClientLine(c.d), c.want);
}

TEST(AccountDeviceLines, TrafficLine) {
  struct Case {
    int64_t down, up;
    bool connected;
    const char* protocols;
    const char* want;
  };
  const Case cases[] = {
      {0, 0, false, "", "↓ 0 Б · ↑ 0 Б"},
      {1536, 1048576, true, "", "↓ 1.5 КБ · ↑ 1.0 МБ · подключено"},
      {1023, 0, true, "AmneziaWG, Hysteria2",
       "↓ 1023 Б · ↑ 0 Б · подключено · AmneziaWG, Hysteria2"},
  };
  for (const Case& c : cases) {
    accountDevice d;
    d.DownloadBytes = c.down;
    d.UploadBytes = c.up;
    d.Connected = c.connected;
    d.ActiveProtocols = c.protocols;
    EXPECT_EQ(accountDeviceTrafficLine(d), c.want);
  }
}

TEST(AccountDeviceLines, TitleMarksThisDevice) {
  accountDevice d;
  d.Name = "Ноутбук";
  EXPECT_EQ(accountDeviceTitle(d), "Ноутбук");
  d.Current = true;
  EXPECT_EQ(accountDeviceTitle(d), "Ноутбук · это устройство");
  d.Name = "Ноут\r\nбук\u202E";
  EXPECT_EQ(accountDeviceTitle(d), "Ноут бук · это устройство");
}

TEST(AccountDialogHeight, GrowsWithDevicesUpTo690) {
  const std::pair<size_t, int> cases[] = {
      {0, 360}, {1, 450}, {3, 630}, {4, 690}, {5, 690}, {std::numeric_limits<size_t>::max(), 690}};
  for (auto [n, want] : cases) EXPECT_EQ(accountDialogMinimumHeight(n), want) << n;
}

TEST(AccountOverview, ThisDeviceTrafficIsTheFirstCurrentOne) {
  accountOverview o;
  EXPECT_EQ(thisDeviceTraffic(o).download, 0);
  o.Devices.resize(3);
  o.Devices[0].DownloadBytes = 1;
  o.Devices[1].Current = true;
  o.Devices[1].DownloadBytes = 20;
  o.Devices[1].UploadBytes = 30;
  o.Devices[2].Current = true;
  o.Devices[2].DownloadBytes = 99;
  trafficTotals t = thisDeviceTraffic(o);
  EXPECT_EQ(t.download, 20);
  EXPECT_EQ(t.upload, 30);
  o.Devices[1].Current = o.Devices[2].Current = false;
  EXPECT_EQ(thisDeviceTraffic(o).upload, 0);
}

TEST(AccountOverview, DecodesTheServiceAnswer) {
  auto doc = nlohmann::json::parse(R"({
    "name": "alice", "tariff": "Базовый", "subscription_expires_at": "2030-01-02T03:04:05Z",
    "subscription_days_remaining": 12, "subscription_unlimited": false,
    "download_bytes": 5000000000, "upload_bytes": 7, "unknown": [1, 2],
    "devices": [
      {"id": "d1", "name": "Ноутбук", "client_type": "desktop", "os": "Windows",
       "client_version": "1.2.3", "enabled": true, "current": true, "connected": true,
       "active_protocols": "AmneziaWG", "download_bytes": 10, "upload_bytes": 20},
      null,
      {"ID": "d3", "Name": "case-insensitive keys"}
    ],
    "plans": [{"id": "month", "name": "Месяц", "price_minor": 30000, "currency": "RUB"}]
  })");
  auto o = accountOverviewFromJson(doc);
  ASSERT_TRUE(o.ok()) << o.error().message();
  EXPECT_EQ(o->Name, "alice");
  EXPECT_EQ(o->DownloadBytes, 5000000000);
  ASSERT_EQ(o->Devices.size(), 3u);
  EXPECT_EQ(o->Devices[0].ActiveProtocols, "AmneziaWG");
  EXPECT_TRUE(o->Devices[0].Current);
  EXPECT_EQ(o->Devices[1], accountDevice{});
  EXPECT_EQ(o->Devices[2].ID, "d3");
  ASSERT_EQ(o->Plans.size(), 1u);
  EXPECT_EQ(o->Plans[0].PriceMinor, 30000);

  EXPECT_TRUE(accountOverviewFromJson(nlohmann::json::parse(R"({"devices": null})")).ok());
  const char* broken[] = {
      R"({"name": 5})",
      R"({"devices": {"id": "d1"}})",
      R"({"devices": ["d1"]})",
      R"({"devices": [{"enabled": "yes"}]})",
      R"({"plans": [{"price_minor": 1.5}]})",
  };
  for (const char* text : broken) {
    EXPECT_FALSE(accountOverviewFromJson(nlohmann::json::parse(text)).ok()) << text;
  }
}

}  // namespace
}  // namespace tessaline
