// Field rules: first match wins, conditions ANDed, without a match the first
// outbound (the engine's part).
#include <gtest/gtest.h>

#include "platform/proxy/loader.h"
#include "platform/proxy/router.h"

namespace {

namespace px = tessaline::proxy;

// The tests load one JSON configuration into a rule list, ask matchRule which rule a query hits,
// and check the domain comparison on its own. Expected results are positions in that list, counted
// from 0, so adding or moving a rule here shifts the numbers in the tests that call this. The last
// rule takes whatever is left of "apps-in", which is why a miss on that inbound gives 4 and not
// "none".
std::vector<px::RoutingRule> rules() {
  auto c = px::loadConfig(R"({
    "outbounds": [{"tag": "vpn", "protocol": "freedom"}, {"tag": "direct", "protocol": "freedom"},
                  {"tag": "dns-out", "protocol": "dns"}],
    "routing": {"rules": [
      {"type": "field", "inboundTag": ["physical-dns"], "outboundTag": "direct"},
      {"type": "field", "inboundTag": ["apps-in"], "port": "53", "outboundTag": "dns-out"},
      {"type": "field", "inboundTag": ["apps-in"], "port": "8000-8100,9000",
       "process": ["Fetch.exe", "C:\\Tools\\other.exe"], "outboundTag": "vpn"},
      {"type": "field", "inboundTag": ["apps-in"], "domain": ["domain:site.test"],
       "outboundTag": "vpn"},
      {"type": "field", "inboundTag": ["apps-in"], "outboundTag": "direct"}]}})");
  EXPECT_TRUE(c) << c.error().message();
  // EXPECT_TRUE does not stop the test, so a failed load must yield an empty list here instead of
  // dereferencing the failed result.
  return c ? c->routing->rules : std::vector<px::RoutingRule>{};
}

TEST(Routing, FirstMatchingRule) {
  struct Row {
    const char* name;
    const char* inbound;
    const char* domain;
    uint16_t port;
    const char* image;  // null: no process known
    int rule;           // -1: none
  };
  // Rows are traced down the list. Port 443 with fetch.exe passes rule 1 (not 53), fails rule 2 on
  // the port although the process fits, has no domain for rule 3, and ends at 4.
  const Row rows[] = {
      {"dns server tag", "physical-dns", "", 53, nullptr, 0},
      {"port 53 before every app rule", "apps-in", "site.test", 53, "C:\\A\\fetch.exe", 1},
      {"process by file name, any case, port in list", "apps-in", "", 9000,
       "C:\\Program Files\\FETCH.EXE", 2},
      {"process by file name, port in range", "apps-in", "", 8050, "D:\\x\\fetch.exe", 2},
      {"process rule needs its port too", "apps-in", "", 443, "C:\\A\\fetch.exe", 4},
      {"process by full path, any case", "apps-in", "", 8000, "c:\\tools\\OTHER.exe", 2},
      {"full path of another folder", "apps-in", "", 8000, "C:\\Elsewhere\\other.exe", 4},
      {"bare name is no suffix match", "apps-in", "", 8000, "C:\\A\\myfetch.exe", 4},
      {"unknown process", "apps-in", "", 8000, nullptr, 4},
      {"domain itself", "apps-in", "site.test", 443, nullptr, 3},
      {"subdomain", "apps-in", "a.b.site.test", 443, nullptr, 3},
      {"suffix without a dot is another name", "apps-in", "notsite.test", 443, nullptr, 4},
      {"no name matches no domain rule", "apps-in", "", 443, nullptr, 4},
      {"other inbound", "socks-in", "site.test", 443, nullptr, -1},
  };
  auto rs = rules();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    px::RouteQuery q;
    q.inboundTag = r.inbound;
    q.domain = r.domain;
    q.port = r.port;
    const char* image = r.image;
    // An unknown owner is nullopt, kept apart from a path that is known.
    q.processPath = [image]() -> std::optional<std::string> {
      if (image == nullptr) return std::nullopt;
      return std::string(image);
    };
    auto got = px::matchRule(rs, q);
    EXPECT_EQ(got ? int(*got) : -1, r.rule);
  }
}

// The owner lookup is costly: it runs only for a rule that names processes,
// once per connection.
TEST(Routing, ProcessLookedUpOnlyWhenAsked) {
  auto rs = rules();
  int lookups = 0;
  px::RouteQuery q;
  q.inboundTag = "apps-in";
  // Port 53 is settled by rule 1, ahead of the process rule, so the callback must not run.
  q.port = 53;
  q.processPath = [&]() -> std::optional<std::string> {
    ++lookups;
    return std::string("C:\\x\\fetch.exe");
  };
  EXPECT_EQ(px::matchRule(rs, q), 1u);
  EXPECT_EQ(lookups, 0);
  // 8001 lies in 8000-8100, so rule 2 has to ask. It lists two programs, yet one lookup serves
  // both; neither is nothing.exe, and the query falls to 4.
  q.port = 8001;
  q.processPath = [&]() -> std::optional<std::string> {
    ++lookups;
    return std::string("C:\\x\\nothing.exe");
  };
  EXPECT_EQ(px::matchRule(rs, q), 4u);
  EXPECT_EQ(lookups, 1);
}

TEST(Routing, DomainRuleForms) {
  // Letter case and the final root dot do not count.
  EXPECT_TRUE(px::domainMatches("Site.Test.", "site.test"));
  EXPECT_TRUE(px::domainMatches("x.site.test", "site.test"));
  EXPECT_FALSE(px::domainMatches("site.test.evil", "site.test"));
  EXPECT_FALSE(px::domainMatches("", "site.test"));
}

}  // namespace
