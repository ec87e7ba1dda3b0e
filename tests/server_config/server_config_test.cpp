#include "vpn/client/cmd/tessaline/common/server_config.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace tessaline {
namespace {

serverConfig amneziaServer() {
  serverConfig s;
  s.ServerName = "Amsterdam";
  s.WGPrivateKey = "cHJpdmF0ZQ==";
  s.AmneziaWGEndpoint = "203.0.113.7:51820";
  s.AmneziaWGAddress = "10.8.0.2/32";
  s.AmneziaWGServerPublicKey = "c2VydmVy";
  s.AmneziaWG.H1 = "1";
  s.AmneziaWG.H2 = "2";
  s.AmneziaWG.H3 = "3";
  s.AmneziaWG.H4 = "4";
  return s;
}

serverConfig withReality(serverConfig s) {
  s.RealityEndpoint = "203.0.113.7:443";
  s.RealityUUID = "11111111-2222-3333-4444-555555555555";
  s.RealityPublicKey = "cmVhbGl0eQ==";
  return s;
}

serverConfig withHysteria(serverConfig s) {
  s.HysteriaEndpoint = "203.0.113.7:8443";
  s.HysteriaAuth = "secret";
  s.HysteriaServerName = "node.example.net";
  s.HysteriaCertificateSHA256 = std::string(64, 'a');
  return s;
}

TEST(ProtocolMode, NormalizeAndDisplayTable) {
  struct Case {
    const char* in;
    const char* mode;
    const char* display;
  };
  const Case cases[] = {
      {"  AWG  ", "amneziawg", "AmneziaWG 2.0"},
      {"AmneziaWG_2", "amneziawg", "AmneziaWG 2.0"},
      {"amneziawg2", "amneziawg", "AmneziaWG 2.0"},
      {"\tamneziawg\n", "amneziawg", "AmneziaWG 2.0"},
      {"VLESS", "reality_direct", "VLESS + Reality Direct-TUN"},
      {"Reality", "reality_direct", "VLESS + Reality Direct-TUN"},
      {"vless_reality", "reality_direct", "VLESS + Reality Direct-TUN"},
      {"reality_direct", "reality_direct", "VLESS + Reality Direct-TUN"},
      {"Hy2", "hysteria2", "Hysteria2"},
      {"\u00a0hysteria\u3000", "hysteria2", "Hysteria2"},
      {"HYSTERIA2", "hysteria2", "Hysteria2"},
      {"WireGuard", "auto", "Автоматически"},
      {"wireguard_obfs", "auto", "Автоматически"},
      {"wg", "auto", "Автоматически"},
      {"obfs", "auto", "Автоматически"},
      {"", "auto", "Автоматически"},
      {"auto", "auto", "Автоматически"},
      {"AmneziaWG 2.0", "auto", "Автоматически"},
      {"a wg", "auto", "Автоматически"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalizeProtocolMode(c.in), c.mode) << c.in;
    EXPECT_EQ(protocolDisplayName(c.in), c.display) << c.in;
  }
}

TEST(ServerConfig, CapabilitiesAndIdentity) {
  serverConfig s = withHysteria(withReality(amneziaServer()));
  EXPECT_TRUE(s.HasAmneziaWG());
  EXPECT_TRUE(s.HasReality());
  EXPECT_TRUE(s.HasHysteria2());
  EXPECT_TRUE(s.supportsTransport(" AWG "));
  EXPECT_TRUE(s.supportsTransport("vless"));
  EXPECT_TRUE(s.supportsTransport("hy2"));
  EXPECT_FALSE(s.supportsTransport("auto"));

  serverConfig noKey = s;
  noKey.WGPrivateKey.clear();
  EXPECT_FALSE(noKey.supportsTransport("amneziawg"));
  serverConfig noH4 = s;
  noH4.AmneziaWG.H4.clear();
  EXPECT_FALSE(noH4.HasAmneziaWG());
  // The pin is offered exactly when the proxy client would take it.
  const struct {
    std::string digest;
    bool offered;
  } digests[] = {
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {std::string(63, 'a') + "g", false},
      {std::string(32, 'a') + " " + std::string(31, 'a'), false},
      {" " + std::string(64, 'A') + "\t", true},
      {std::string(32, 'F') + std::string(32, '0'), true},
  };
  for (const auto& d : digests) {
    serverConfig h = s;
    h.HysteriaCertificateSHA256 = d.digest;
    EXPECT_EQ(h.supportsTransport("hysteria2"), d.offered) << '"' << d.digest << '"';
  }
  serverConfig realityBare = s;
  realityBare.RealityShortID.clear();
  realityBare.RealityServerName.clear();
  EXPECT_TRUE(realityBare.HasReality());
  realityBare.RealityUUID.clear();
  EXPECT_FALSE(realityBare.HasReality());

  serverConfig id;
  id.Name = " fallback ";
  EXPECT_EQ(id.stableID(), "fallback");
  id.ServerID = "   ";
  id.ServerName = "  Амстердам  ";
  EXPECT_EQ(id.stableID(), "Амстердам");
  id.ServerID = " srv-1 ";
  EXPECT_EQ(id.stableID(), "srv-1");
  EXPECT_EQ(serverConfig{}.stableID(), "");
}

TEST(ServerConfig, ReportedHealth) {
  serverConfig s = withReality(amneziaServer());
  EXPECT_EQ(s.reportedTransportHealth("amneziawg"), std::make_pair(false, false));
  EXPECT_TRUE(s.healthUsable());

  s.HealthKnown = true;
  EXPECT_EQ(s.reportedTransportHealth("reality"), std::make_pair(true, false));
  EXPECT_FALSE(s.healthUsable());

  s.HealthReachable = true;
  s.HealthAmneziaWGOk = true;
  s.HealthWGOk = true;
  EXPECT_EQ(s.reportedTransportHealth("awg"), std::make_pair(true, true));
  EXPECT_EQ(s.reportedTransportHealth("reality_direct"), std::make_pair(true, false));
  EXPECT_EQ(s.reportedTransportHealth("auto"), std::make_pair(false, false));
  EXPECT_TRUE(s.healthUsable());

  s.HealthAmneziaWGOk = false;  // plain WireGuard health is never evaluated
  EXPECT_FALSE(s.healthUsable());
}

TEST(ServerConfig, FallbackOrderTable) {
  using List = std::vector<std::string>;
  serverConfig awgReality = withReality(amneziaServer());
  serverConfig all = withHysteria(awgReality);

  serverConfig hyFirst = awgReality;
  hyFirst.PreferredProtocol = "hysteria_first";
  serverConfig realityFirst = all;
  realityFirst.PreferredProtocol = "reality_first";
  serverConfig capitalR = all;
  capitalR.PreferredProtocol = "Reality_first";
  serverConfig hyFirstAll = all;
  hyFirstAll.PreferredProtocol = "hysteria_first";

  serverConfig awgHealthy = awgReality;
  awgHealthy.HealthKnown = awgHealthy.HealthReachable = awgHealthy.HealthAmneziaWGOk = true;
  serverConfig bothUnhealthy = awgReality;
  bothUnhealthy.HealthKnown = bothUnhealthy.HealthReachable = true;
  serverConfig unreachable = all;
  unreachable.HealthKnown = true;
  unreachable.HealthAmneziaWGOk = unreachable.HealthRealityOk = true;

  struct Case {
    const char* name;
    const char* mode;
    serverConfig server;
    List want;
  };
  const Case cases[] = {
      {"default order", "auto", all, {"amneziawg", "reality_direct", "hysteria2"}},
      {"reality first", "auto", realityFirst, {"reality_direct", "amneziawg", "hysteria2"}},
      {"hysteria first", "auto", hyFirstAll, {"hysteria2", "amneziawg", "reality_direct"}},
      {"hysteria first, unsupported", "auto", hyFirst, {"amneziawg", "reality_direct"}},
      {"hint is case-sensitive", "auto", capitalR, {"amneziawg", "reality_direct", "hysteria2"}},
      {"healthy preferred", "auto", awgHealthy, {"amneziawg"}},
      {"all unhealthy", "auto", bothUnhealthy, {"amneziawg", "reality_direct"}},
      {"unreachable", "auto", unreachable, {"amneziawg", "reality_direct", "hysteria2"}},
      {"unknown mode is auto", "wireguard", awgReality, {"amneziawg", "reality_direct"}},
      {"single transport", "VLESS", all, {"reality_direct"}},
      {"single unhealthy transport still given", "reality", awgHealthy, {"reality_direct"}},
      {"unsupported transport", "hysteria2", awgReality, {}},
      {"nothing supported", "auto", serverConfig{}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(protocolFallbackOrder(c.mode, c.server), c.want) << c.name;
  }
  EXPECT_FALSE(unreachable.healthUsable());
}

TEST(ConnectionLabel, BuildAndSplit) {
  serverConfig s;
  s.ServerName = " Amsterdam ";
  std::string label = connectionLabel(s, "amneziawg");
  EXPECT_EQ(label, " Amsterdam  \xC2\xB7 AmneziaWG 2.0");
  EXPECT_EQ(connectionServerName(label), "Amsterdam");
  EXPECT_EQ(connectionProtocolName(label), "AmneziaWG 2.0");
  EXPECT_EQ(connectionLabel(s, "bogus"), " Amsterdam  \xC2\xB7 Автоматически");

  struct Case {
    const char *label, *server, *protocol;
  };
  const Case cases[] = {
      {"  Paris  ", "Paris", "Paris"},
      {"A · B · C", "A", "B · C"},
      {"Paris·Hysteria2", "Paris·Hysteria2", "Paris·Hysteria2"},
      {" · Hysteria2", "· Hysteria2", "· Hysteria2"},  // trimmed before the split
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connectionServerName(c.label), c.server) << c.label;
    EXPECT_EQ(connectionProtocolName(c.label), c.protocol) << c.label;
  }
}

TEST(ActiveProtocolStatus, Table) {
  struct Case {
    const char *in, *want;
  };
  const Case cases[] = {
      {"auto", "Активный протокол: auto"},
      {"hy2", "Активный протокол: Hysteria2"},
      {" amneziawg ", "Активный протокол: AmneziaWG 2.0"},
      {"   ", "Активный протокол: неизвестен"},
      {"", "Активный протокол: неизвестен"},
      {" AmneziaWG 2.0 ", "Активный протокол: AmneziaWG 2.0"},
      {"VLESS + Reality Direct-TUN", "Активный протокол: VLESS + Reality Direct-TUN"},
  };
  for (const auto& c : cases) EXPECT_EQ(activeProtocolStatus(c.in), c.want) << c.in;
}

// Every field set to a value of its own, so a field missing from the codec shows.
serverConfig everyField() {
  serverConfig s = withHysteria(withReality(amneziaServer()));
  s.Name = "n";
  s.ServerID = "id";
  s.Location = "NL";
  s.WGAddress = "10.9.0.2/32";
  s.WGServerPublicKey = "wgpub";
  s.AllowedIPs = "0.0.0.0/0";
  s.DNS = "10.9.0.1";
  s.MTU = 1400;
  s.PreferredProtocol = "reality_first";
  s.AmneziaWGMTU = 1380;
  s.AmneziaWG.JunkCount = 4;
  s.AmneziaWG.JunkMin = 40;
  s.AmneziaWG.JunkMax = 70;
  s.AmneziaWG.S1 = 11;
  s.AmneziaWG.S2 = 12;
  s.AmneziaWG.S3 = 13;
  s.AmneziaWG.S4 = 14;
  s.AmneziaWG.I1 = "<b 0x01>";
  s.AmneziaWG.I2 = "i2";
  s.AmneziaWG.I3 = "i3";
  s.AmneziaWG.I4 = "i4";
  s.AmneziaWG.I5 = "i5";
  s.RealityShortID = "ab12";
  s.RealityServerName = "www.example.com";
  s.RealityBridgePort = 51821;
  s.HysteriaSalamanderPassword = "salt";
  s.HealthKnown = s.HealthReachable = s.HealthWGOk = true;
  s.HealthRealityOk = s.HealthHysteriaOk = s.HealthAmneziaWGOk = true;
  s.HealthState = "ok";
  s.HealthCheckedAt = "2026-12-15T10:00:00Z";
  s.AccountName = "user";
  s.AccountTariff = "pro";
  s.AccountSubscriptionExpiresAt = "2027-01-01";
  s.AccountSubscriptionDaysRemaining = 17;
  s.AccountSubscriptionUnlimited = true;
  s.AccountResolverGateway = "api.example.net:443";
  s.AccountResolverFingerprint = "pin";
  s.AccountResolverToken = "rtok";
  s.AccountManagementToken = "atok";
  return s;
}

TEST(ServerConfigJson, RoundTripKeepsEveryField) {
  serverConfig s = everyField();
  auto back = decodeServerConfig(encodeServerConfig(s));
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, s);
  auto doc = serverConfigToJson(s);
  EXPECT_EQ(doc.size(), 59u);
  EXPECT_EQ(doc.begin().key(), "name");
  EXPECT_EQ(doc["amneziawg_jc"], 4);
  EXPECT_EQ(doc["client_account_token"], "atok");
}

TEST(ServerConfigJson, EmptyRecordOmitsOnlyOmittableKeys) {
  auto doc = serverConfigToJson(serverConfig{});
  std::vector<std::string> keys;
  for (auto it = doc.begin(); it != doc.end(); ++it) keys.push_back(it.key());
  const std::vector<std::string> want = {"name",
                                         "server_name",
                                         "wg_private_key",
                                         "wg_address",
                                         "wg_server_public_key",
                                         "allowed_ips",
                                         "dns",
                                         "mtu",
                                         "preferred_protocol",
                                         "reality_endpoint",
                                         "reality_uuid",
                                         "reality_public_key",
                                         "reality_short_id",
                                         "reality_server_name",
                                         "reality_bridge_port",
                                         "health_known",
                                         "health_reachable",
                                         "health_wg_ok",
                                         "health_reality_ok",
                                         "health_hysteria_ok",
                                         "health_amneziawg_ok",
                                         "health_state",
                                         "health_checked_at"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(doc["mtu"], 0);
  EXPECT_EQ(doc["health_known"], false);
  EXPECT_EQ(doc["name"], "");
}

TEST(ServerConfigJson, GoDecodingRules) {
  auto r = decodeServerConfig(R"({
      "server_name": "Paris", "mtu": null, "amneziawg_jc": 3,
      "Reality_Endpoint": "198.51.100.1:443", "unknown": {"x": [1, 2]},
      "health_known": true, "client_subscription_days_remaining": 9007199254740993})");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->ServerName, "Paris");
  EXPECT_EQ(r->MTU, 0);
  EXPECT_EQ(r->AmneziaWG.JunkCount, 3);
  EXPECT_EQ(r->RealityEndpoint, "198.51.100.1:443");
  EXPECT_TRUE(r->HealthKnown);
  EXPECT_EQ(r->AccountSubscriptionDaysRemaining, 9007199254740993);

  // The exact key wins over one that differs in case.
  auto exact = decodeServerConfig(R"({"DNS": "1.1.1.1", "dns": "9.9.9.9"})");
  ASSERT_TRUE(exact.ok());
  EXPECT_EQ(exact->DNS, "9.9.9.9");

  auto nullDoc = decodeServerConfig("null");
  ASSERT_TRUE(nullDoc.ok());
  EXPECT_EQ(*nullDoc, serverConfig{});

  auto utf8 = decodeServerConfig(R"({"server_name": "\u041f\u0430\u0440\u0438\u0436"})");
  ASSERT_TRUE(utf8.ok());
  EXPECT_EQ(utf8->ServerName, "Париж");
}

TEST(ServerConfigJson, BadInputFailsClearly) {
  struct Case {
    const char *in, *want;
  };
  const Case cases[] = {
      {R"({"server_id": 5})", "server record: field \"server_id\": want string, got number"},
      {R"({"mtu": "1400"})", "server record: field \"mtu\": want integer, got string"},
      {R"({"mtu": 1400.5})", "server record: field \"mtu\": cannot use number 1400.5 as int64"},
      {R"({"mtu": 18446744073709551615})",
       "server record: field \"mtu\": cannot use number 18446744073709551615 as int64"},
      {R"({"health_known": 1})", "server record: field \"health_known\": want bool, got number"},
      {R"({"location": ["NL"]})", "server record: field \"location\": want string, got array"},
      {R"({"mtu": -9223372036854775809})",
       "server record: field \"mtu\": cannot use number -9.223372036854776e+18 as int64"},
      {R"([1])", "server record: want object, got array"},
  };
  for (const auto& c : cases) {
    auto r = decodeServerConfig(c.in);
    ASSERT_FALSE(r.ok()) << c.in;
    EXPECT_EQ(r.error().message(), c.want);
  }
  for (const char* broken : {"", "{", "{\"name\": }", "{\"name\": \"x\"} trailing"}) {
    auto r = decodeServerConfig(broken);
    ASSERT_FALSE(r.ok()) << broken;
    EXPECT_EQ(r.error().message().rfind("server record: invalid JSON: ", 0), 0u)
        << r.error().message();
  }
}

TEST(ServerConfigJson, DeepNestingDoesNotCrash) {
  std::string deep =
      "{\"extra\": " + std::string(200000, '[') + std::string(200000, ']') + ", \"name\": \"n\"}";
  auto r = decodeServerConfig(deep);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r->Name, "n");
  EXPECT_FALSE(decodeServerConfig(std::string(200000, '[')).ok());
}

TEST(ServerConfigJson, InvalidUtf8IsReplacedOnEncode) {
  serverConfig s;
  s.ServerName = "bad\xff";
  auto back = decodeServerConfig(encodeServerConfig(s));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->ServerName, "bad\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tessaline
