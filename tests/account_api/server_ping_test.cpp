// Ordering of servers by the service's order, reported health and probes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "vpn/client/cmd/tessaline/account/server_ping.h"

namespace tessaline {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// A server that supports the transports named by the letters a (AmneziaWG),
// r (REALITY) and h (Hysteria2), with health given per transport as
// '+' healthy, '-' unhealthy, '?' unknown (the whole report unknown).
serverConfig server(const std::string& id, const std::string& transports,
                    const std::string& health = "?") {
  serverConfig s;
  s.ServerID = id;
  s.ServerName = "name-" + id;
  if (transports.find('a') != std::string::npos) {
    s.AmneziaWGEndpoint = "198.51.100.1:51820";
    s.AmneziaWGAddress = "10.0.0.2/32";
    s.AmneziaWGServerPublicKey = "pub";
    s.WGPrivateKey = "priv";
    s.AmneziaWG.H1 = s.AmneziaWG.H2 = s.AmneziaWG.H3 = s.AmneziaWG.H4 = "1";
  }
  if (transports.find('r') != std::string::npos) {
    s.RealityEndpoint = "198.51.100.1:443";
    s.RealityUUID = "uuid";
    s.RealityPublicKey = "pub";
    s.RealityServerName = "example.com";
  }
  if (transports.find('h') != std::string::npos) {
    s.HysteriaEndpoint = "198.51.100.1:8443";
    s.HysteriaAuth = "auth";
    s.HysteriaServerName = "example.com";
    s.HysteriaCertificateSHA256 = std::string(64, 'a');
  }
  if (health != "?") {
    s.HealthKnown = true;
    s.HealthReachable = health.find('x') == std::string::npos;
    s.HealthAmneziaWGOk = health.size() > 0 && health[0] == '+';
    s.HealthRealityOk = health.size() > 1 && health[1] == '+';
    s.HealthHysteriaOk = health.size() > 2 && health[2] == '+';
  }
  return s;
}

std::vector<std::string> ids(const std::vector<pingedServer>& list) {
  std::vector<std::string> out;
  for (const auto& p : list) out.push_back(p.cfg.ServerID);
  return out;
}

std::vector<std::string> ids(const std::vector<serverConfig>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.ServerID);
  return out;
}

// Probe results by server id: a connect time, or failure / no probe.
serverProbe fakeProbe(std::map<std::string, serverProbeResult> results) {
  return [results](const serverConfig& s) {
    auto it = results.find(s.ServerID);
    return it == results.end() ? serverProbeResult{} : it->second;
  };
}

serverProbeResult answeredIn(std::chrono::nanoseconds rtt) {
  return {rtt, true, true};
}
const serverProbeResult kFailed{std::chrono::nanoseconds(0), false, true};

TEST(ServerOrder, AutomaticOrderPutsNamedServersFirstOnce) {
  std::vector<serverConfig> servers{server("a", "r"), server("B", "r"), server("c", "r"),
                                    server("b", "r")};
  struct Case {
    std::vector<std::string> order;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{}, {"a", "B", "c", "b"}},
      // Unnamed servers follow in input order, the first of a shared identity kept.
      {{" C ", "zz", "c", "a"}, {"c", "a", "B"}},
      // A named identity shared by two servers stands for the later one.
      {{"b"}, {"b", "a", "c"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(serversInAutomaticOrder(servers, c.order)), c.want);
  EXPECT_EQ(ids(serversInAutomaticOrder({server("x", "r")}, {"nothing"})),
            std::vector<std::string>{"x"});
  EXPECT_TRUE(serversInAutomaticOrder({}, {"a"}).empty());
}

TEST(ServerOrder, LatencyBuckets) {
  struct Case {
    std::chrono::nanoseconds rtt;
    int64_t want;
  };
  const Case cases[] = {{milliseconds(0), 0},     {microseconds(12499), 0},
                        {microseconds(12500), 1}, {microseconds(37499), 1},
                        {microseconds(37500), 2}, {milliseconds(100), 4}};
  for (const Case& c : cases) EXPECT_EQ(roundedLatencyBucket(c.rtt), c.want) << c.rtt.count();
}

TEST(ServerOrder, PingOrdersAnsweredThenUnprobedThenFailed) {
  std::vector<serverConfig> servers{
      server("fail", "r"), server("noprobe", "a"), server("slow", "r"), server("s35", "r"),
      server("s15", "r"),  server("s37", "r"),     server("s38", "r")};
  auto got = pingServersWithProbe(servers, fakeProbe({{"fail", kFailed},
                                                      {"slow", answeredIn(milliseconds(200))},
                                                      {"s35", answeredIn(milliseconds(35))},
                                                      {"s15", answeredIn(milliseconds(15))},
                                                      {"s37", answeredIn(milliseconds(37))},
                                                      {"s38", answeredIn(milliseconds(38))}}));
  // 35, 15 and 37 ms share bucket 1 and keep their order; 38 ms is bucket 2.
  EXPECT_EQ(ids(got),
            (std::vector<std::string>{"s35", "s15", "s37", "s38", "slow", "noprobe", "fail"}));
  EXPECT_TRUE(got[0].ok && got[0].measured);
  EXPECT_EQ(got[0].rtt, milliseconds(35));
  EXPECT_FALSE(got[5].measured);
  EXPECT_TRUE(got[6].measured && !got[6].ok);
  EXPECT_TRUE(pingServersWithProbe({}, fakeProbe({})).empty());
}

TEST(ServerOrder, AvailabilityClasses) {
  struct Case {
    const char* mode;
    serverConfig s;
    int want;
  };
  const Case cases[] = {
      {"auto", server("1", "ar", "-+"), 0},
      {"auto", server("2", "ar"), 1},
      {"auto", server("3", "ar", "--+"), 2},  // the healthy transport is not supported
      {"auto", server("4", ""), 3},
      {"auto", server("5", "ar", "x++"), 2},  // not reachable: every transport unhealthy
      {"reality", server("6", "ar", "+-"), 2},
      {"VLESS", server("7", "ar", "-+"), 0},
      {"hy2", server("8", "ar", "+++"), 3},
      {"amneziawg", server("9", "a"), 1},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(serverProtocolAvailabilityClass(c.mode, c.s), c.want) << c.s.ServerID;
  }
}

TEST(ServerOrder, ModeOrderByClassThenAnsweredThenBucket) {
  std::vector<serverConfig> servers{server("c1-fast", "ar"),          server("c0-dead", "ar", "++"),
                                    server("c2", "ar", "--"),         server("c3", ""),
                                    server("c0-noreality", "a", "+"), server("c0-slow", "ar", "-+"),
                                    server("c0-fast", "ar", "+-")};
  std::map<std::string, serverProbeResult> results{
      {"c1-fast", answeredIn(milliseconds(1))},  {"c0-dead", kFailed},
      {"c2", answeredIn(milliseconds(1))},       {"c3", answeredIn(milliseconds(1))},
      {"c0-slow", answeredIn(milliseconds(90))}, {"c0-fast", answeredIn(milliseconds(20))}};
  std::vector<std::string> probed;
  std::mutex mu;
  auto probe = [&](const serverConfig& s) {
    std::lock_guard lock(mu);
    probed.push_back(s.ServerID);
    return results.count(s.ServerID) ? results[s.ServerID] : serverProbeResult{};
  };
  auto got = pingServersForModeWithProbe(servers, "auto", probe);
  // A class-0 server that did not answer precedes an answered class-1 server;
  // failed and unprobed servers of a class keep their order.
  EXPECT_EQ(ids(got), (std::vector<std::string>{"c0-fast", "c0-slow", "c0-dead", "c0-noreality",
                                                "c1-fast", "c2", "c3"}));
  std::sort(probed.begin(), probed.end());
  // No REALITY endpoint, or no transport for the mode: never probed.
  EXPECT_EQ(probed, (std::vector<std::string>{"c0-dead", "c0-fast", "c0-slow", "c1-fast", "c2"}));
  EXPECT_FALSE(got.back().measured);

  // A single mode probes only servers that support it.
  probed.clear();
  got = pingServersForModeWithProbe({server("r", "r"), server("a", "a")}, "amneziawg", probe);
  EXPECT_EQ(ids(got), (std::vector<std::string>{"a", "r"}));
  EXPECT_TRUE(probed.empty());
}

TEST(ServerOrder, AutomaticConnectionDropsServersWithoutTheMode) {
  std::vector<serverConfig> servers{server("none", ""), server("awg", "a", "+"),
                                    server("reality", "r"), server("both", "ar", "-+")};
  auto probe =
      fakeProbe({{"reality", answeredIn(milliseconds(5))}, {"both", answeredIn(milliseconds(50))}});
  struct Case {
    const char* mode;
    std::vector<std::string> identities;
    std::vector<std::string> want;  // empty: none left
  };
  const Case cases[] = {
      // Class 0 first, the answered one ahead; the unknown one after; "none" dropped.
      {"auto", {"reality"}, {"both", "awg", "reality"}},
      {"reality", {}, {"both", "reality"}},
      // An answered class-2 server still comes after an unprobed class-0 one.
      {"amneziawg", {"both"}, {"awg", "both"}},
      {"hysteria2", {}, {}},
  };
  for (const Case& c : cases) {
    auto got = rankServersForAutomaticConnectionWithProbe(servers, c.identities, c.mode, probe);
    if (c.want.empty()) {
      EXPECT_EQ(got.error().message(), "нет серверов для выбранного протокола") << c.mode;
    } else {
      ASSERT_TRUE(got.ok()) << c.mode;
      EXPECT_EQ(ids(*got), c.want) << c.mode;
    }
  }
}

TEST(ServerOrder, MetadataRefreshUsesReportedHealthOnly) {
  std::vector<serverConfig> servers{server("bad", "ar", "x"), server("unknown", "ar"),
                                    server("good", "ar", "+")};
  auto got = serversForMetadataRefresh(servers, {"bad"});
  EXPECT_EQ(ids(got), (std::vector<std::string>{"good", "unknown", "bad"}));
  EXPECT_TRUE(got[0].ok);
  EXPECT_TRUE(got[1].ok);
  EXPECT_FALSE(got[2].ok);
  for (const auto& p : got) EXPECT_FALSE(p.measured);
}

TEST(ServerOrder, Labels) {
  serverConfig healthy = server("1", "r"), unusable = server("2", "r", "x");
  healthy.ServerName = unusable.ServerName = "Рига";
  struct Case {
    pingedServer p;
    std::string want;
  };
  const Case cases[] = {
      {{healthy, microseconds(41900), true, true}, "Рига (41 мс)"},
      {{unusable, milliseconds(5), true, true}, "Рига (5 мс) ⚠ проверка сервера не прошла"},
      {{healthy, {}, false, true}, "Рига — недоступен"},
      {{unusable, {}, false, false}, "Рига — недоступен"},
      {{healthy, {}, false, false}, "Рига"},
  };
  for (const Case& c : cases) EXPECT_EQ(pingedServerLabel(c.p), c.want);
}

TEST(ServerProbe, ConnectsToTheRealityEndpoint) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  int openPort = ntohs(addr.sin_port);

  // A port that was just free and is closed again refuses at once.
  int spare = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in closed{};
  closed.sin_family = AF_INET;
  closed.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(spare, reinterpret_cast<sockaddr*>(&closed), sizeof closed);
  len = sizeof closed;
  getsockname(spare, reinterpret_cast<sockaddr*>(&closed), &len);
  int closedPort = ntohs(closed.sin_port);
  close(spare);

  struct Case {
    std::string endpoint;
    bool reachable, measured;
  };
  const Case cases[] = {
      {"127.0.0.1:" + std::to_string(openPort), true, true},
      {" 127.0.0.1:" + std::to_string(openPort) + " ", true, true},
      {"127.0.0.1:" + std::to_string(closedPort), false, true},
      {"127.0.0.1", false, true},
      {"", false, false},
  };
  for (const Case& c : cases) {
    serverConfig s;
    s.RealityEndpoint = c.endpoint;
    auto r = probeServer(s);
    EXPECT_EQ(r.reachable, c.reachable) << c.endpoint;
    EXPECT_EQ(r.measured, c.measured) << c.endpoint;
    if (!r.reachable) {
      EXPECT_EQ(r.rtt.count(), 0) << c.endpoint;
    }
  }
  close(listener);
}

TEST(ServerProbe, ManyServersAllGetTheirOwnResult) {
  // More servers than probes may run at once: every one still gets its slot.
  std::vector<serverConfig> servers;
  std::map<std::string, serverProbeResult> results;
  for (size_t i = 0; i < kMaxConcurrentServerProbes * 3 + 1; ++i) {
    servers.push_back(server(std::to_string(i), "r"));
    results[std::to_string(i)] = answeredIn(milliseconds(i % 2 ? 100 : 1));
  }
  auto got = pingServersWithProbe(servers, fakeProbe(results));
  ASSERT_EQ(got.size(), servers.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(std::stoul(got[i].cfg.ServerID) % 2, i < (got.size() + 1) / 2 ? 0u : 1u);
  }
}

}  // namespace
}  // namespace tessaline
