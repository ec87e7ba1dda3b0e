// Which DNS servers a name goes to, in the two shapes the application
// router writes: listed names to the fake pool (and, for direct exceptions,
// the physical servers), every other name to the fallback servers.
#include <gtest/gtest.h>

#include "platform/proxy/dns.h"
#include "platform/proxy/loader.h"

namespace {

namespace px = tessaline::proxy;

px::DnsConfig dns(const char* servers, bool disableFallback) {
  std::string doc = std::string(R"({"outbounds": [{"protocol": "freedom"}], "fakedns": {},
      "dns": {"disableFallbackIfMatch": )") +
                    (disableFallback ? "true" : "false") + R"(, "servers": )" + servers + "}}";
  auto c = px::loadConfig(doc);
  EXPECT_TRUE(c) << c.error().message();
  return c ? *c->dns : px::DnsConfig{};
}

TEST(DnsOrder, ServersForAName) {
  // 0 fake, 1 physical (listed names only), 2 VPN: the "exclude" shape.
  const char* exclude = R"([
      {"address": "fakedns", "domains": ["domain:site.test"], "skipFallback": true},
      {"address": "192.168.1.1", "tag": "physical-dns", "domains": ["domain:site.test"],
       "skipFallback": true},
      {"address": "10.255.255.10", "tag": "vpn-dns"}])";
  // 0 fake, 1 physical for every other name: the "only" shape.
  const char* only = R"([
      {"address": "fakedns", "domains": ["domain:site.test"], "skipFallback": true},
      {"address": "192.168.1.1", "tag": "physical-dns"}])";
  struct Row {
    const char* name;
    const char* servers;
    bool disableFallback;
    const char* qname;
    bool withFake;
    std::vector<size_t> order;
  };
  const Row rows[] = {
      {"listed name, fake first", exclude, true, "www.site.test", true, {0, 1}},
      {"listed name resolved for real", exclude, true, "www.site.test", false, {1}},
      {"other name to the fallback", exclude, true, "other.test", true, {2}},
      {"match allows fallback", exclude, false, "site.test", true, {0, 1, 2}},
      {"only: listed name", only, true, "site.test", true, {0}},
      {"only: listed name for real", only, true, "site.test", false, {1}},
      {"only: other name", only, true, "notsite.test", true, {1}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(px::dnsServerOrder(dns(r.servers, r.disableFallback), r.qname, r.withFake), r.order);
  }
}

}  // namespace
