#include "vpn/core/pkg/hysteria2/proxy_client.h"

#include <gtest/gtest.h>

namespace tessaline::hysteria2 {
namespace {

const std::string proxyDigest = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";

clientSettings goodProxy() {
  return {"203.0.113.20:443", "secret", "node.test", "  " + proxyDigest + " ", "mask"};
}

// Every step of the constructor in order: the first failing check decides,
// and a client comes back built but not listening.
TEST(Hysteria2ProxyClient, ChecksInOrderAndBuildsTheEngine) {
  struct row {
    const char* what;
    int socksPort;
    clientSettings s;
    const char* err;
  } rows[] = {
      {"good", 1080, goodProxy(), ""},
      {"bracketed IPv6 server", 65535, {"[2001:db8::20]:443", "a", "n", proxyDigest, ""}, ""},
      {"server port before credentials",
       0,
       {"203.0.113.20:65536", "", "", "", ""},
       "hysteria2: invalid server port \"65536\""},
      {"credentials before the SOCKS port",
       0,
       {"203.0.113.20:443", "a", "n", proxyDigest + "0", ""},
       "hysteria2: incomplete credentials"},
      {"SOCKS port 0", 0, goodProxy(), "hysteria2 proxy: invalid SOCKS port 0"},
      {"SOCKS port 65536", 65536, goodProxy(), "hysteria2 proxy: invalid SOCKS port 65536"},
  };
  for (const auto& r : rows) {
    auto c = NewProxyClient(r.socksPort, r.s);
    EXPECT_EQ(c.error().message(), r.err) << r.what;
    if (c) {
      EXPECT_FALSE((*c)->Close()) << r.what;
    }
  }
}

// The counters exist from the start at zero; without the statistics switch
// the client says so through the flag rather than reporting zeros as real.
TEST(Hysteria2ProxyClient, StatsValidOnlyWithCounters) {
  auto c = NewProxyClient(1080, goodProxy());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ((*c)->Stats(), (proxyStats{0, 0, true}));
  EXPECT_FALSE((*c)->Close());

  auto server = splitServerAddress(goodProxy().server);
  ASSERT_TRUE(server);
  auto doc = buildProxyClientConfig(*server, 1080, goodProxy());
  doc.erase("stats");
  auto inst = buildInstance(doc);
  ASSERT_TRUE(inst) << inst.error().message();
  ProxyClient bare(std::move(*inst));
  EXPECT_EQ(bare.Stats(), (proxyStats{0, 0, false}));
  EXPECT_FALSE(bare.Close());
}

TEST(Hysteria2ProxyClient, EngineRefusalsKeepTheirCause) {
  auto server = splitServerAddress(goodProxy().server);
  ASSERT_TRUE(server);
  auto doc = buildProxyClientConfig(*server, 1080, goodProxy());
  doc["outbounds"][0]["streamSettings"]["finalmask"]["quicParams"]["congestion"] = "cubic";
  auto inst = buildInstance(doc);
  ASSERT_FALSE(inst);
  EXPECT_EQ(inst.error().message().rfind("hysteria2: parsing config: ", 0), 0u)
      << inst.error().message();

  // Text the JSON encoder cannot write (not UTF-8) is refused before the engine sees it.
  doc = buildProxyClientConfig(*server, 1080, goodProxy());
  doc["outbounds"][0]["streamSettings"]["hysteriaSettings"]["auth"] = "\xff\xfe";
  inst = buildInstance(doc);
  ASSERT_FALSE(inst);
  EXPECT_EQ(inst.error().message().rfind("hysteria2: encoding config: ", 0), 0u)
      << inst.error().message();
}

}  // namespace
}  // namespace tessaline::hysteria2
