// The loader takes the members the engine knows and nothing else; every
// refusal names the member's path.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/proxy/instance.h"
#include "platform/proxy/json_reader.h"
#include "platform/proxy/loader.h"
#include "platform/proxy/outbound.h"

namespace {

namespace px = tessaline::proxy;
using nlohmann::json;

// The application router's document, as its builder writes it.
json routerDocument() {
  // Parsed from text, so a slip in the literal throws here and not in the loader. The refusal
  // cases below reach into the arrays by index: rule 1 carries the port, rule 2 the process, rule
  // 3 the domain. Inserting or reordering a server or a rule moves the member a case replaces.
  return json::parse(R"({
    "dns": {"disableFallbackIfMatch": true, "queryStrategy": "UseIPv4", "servers": [
      {"address": "fakedns", "domains": ["domain:site.test"], "skipFallback": true},
      {"address": "192.168.1.1", "tag": "physical-dns"},
      {"address": "10.255.255.10", "tag": "vpn-dns"}]},
    "fakedns": {"ipPool": "198.18.0.0/15", "poolSize": 65535},
    "inbounds": [{"tag": "apps-in", "protocol": "tun", "settings": {"name": "Apps", "mtu": 1360},
      "sniffing": {"enabled": true, "destOverride": ["http", "tls", "quic", "fakedns"],
                   "routeOnly": false}}],
    "log": {"access": "none", "dnsLog": false, "loglevel": "warning"},
    "outbounds": [
      {"tag": "vpn", "protocol": "socks", "settings": {"address": "127.0.0.1", "port": 1080}},
      {"tag": "direct", "protocol": "freedom", "settings": {"targetStrategy": "UseIPv4"},
       "streamSettings": {"sockopt": {"interface": " Ethernet"}}},
      {"tag": "dns-out", "protocol": "dns", "settings": {}}],
    "routing": {"domainStrategy": "AsIs", "rules": [
      {"type": "field", "inboundTag": ["physical-dns"], "outboundTag": "direct"},
      {"type": "field", "inboundTag": ["apps-in"], "port": "53", "outboundTag": "dns-out"},
      {"type": "field", "inboundTag": ["apps-in"], "process": ["fetch.exe"], "outboundTag": "vpn"},
      {"type": "field", "inboundTag": ["apps-in"], "domain": ["domain:Site.Test"],
       "outboundTag": "vpn"},
      {"type": "field", "inboundTag": ["apps-in"], "outboundTag": "direct"}]}
  })");
}

// A smaller document with what the other one lacks: a "socks" inbound, "stats" and "policy".
// Outbound 0 has neither "settings" nor "streamSettings", so cases that point below them add those
// members. Outbound 1 gives its peer in a "servers" list, while the router's document puts
// "address" and "port" straight into "settings"; one case adds an address beside the list and
// expects a refusal.
json socksDocument() {
  return json::parse(R"({
    "log": {"loglevel": "warning"},
    "stats": {},
    "policy": {"system": {"statsOutboundUplink": true, "statsOutboundDownlink": true}},
    "inbounds": [{"tag": "socks-in", "listen": "127.0.0.1", "port": 1080, "protocol": "socks",
                  "settings": {"udp": true, "ip": "127.0.0.1"}}],
    "outbounds": [{"tag": "direct", "protocol": "freedom"},
                  {"tag": "up", "protocol": "socks",
                   "settings": {"servers": [{"address": "127.0.0.1", "port": 1081}]}}]
  })");
}

// Goes through dump() so that the loader reads text, as in use, and then checks how texts became
// typed values.
TEST(Loader, ReadsTheRouterDocument) {
  auto c = px::loadConfig(routerDocument().dump());
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_EQ(c->outbounds.size(), 3u);
  EXPECT_EQ(c->outbounds[1].interface, " Ethernet");  // passed as given
  ASSERT_TRUE(c->routing);
  const auto& rules = c->routing->rules;
  ASSERT_EQ(rules.size(), 5u);
  // The text "53" becomes one range. The sizes are asserted first because the lines after them
  // index into the lists.
  ASSERT_EQ(rules[1].ports.size(), 1u);
  EXPECT_EQ(rules[1].ports[0].low, 53);
  // The document says "domain:Site.Test": the prefix is dropped and the name is put in lower case.
  EXPECT_EQ(rules[3].domains, std::vector<std::string>{"site.test"});
  // Both sections are optional in the loaded configuration, so their presence is asserted before
  // they are dereferenced.
  ASSERT_TRUE(c->dns && c->fakedns);
  EXPECT_TRUE(c->dns->ipv4Only);
  // Server 0 is the "fakedns" entry, so index 1 is the first server with an address of its own.
  EXPECT_EQ(c->dns->servers[1].ip.String(), "192.168.1.1");
  EXPECT_EQ(c->fakedns->poolSize, 65535u);
  EXPECT_EQ(c->inbounds[0].mtu, 1360u);
}

// One refusal: a single change to a document that otherwise loads, and the message it must lead
// to.
struct Bad {
  const char* path;  // JSON pointer into the document to replace, or to add
  // Held as JSON and not as text, so a case can also supply a wrong type, such as the number 5 for
  // a level or 1080.5 for a port.
  json value;
  const char* error;  // the start of the expected message
};

// On a non-const document, indexing by pointer creates the members that are missing on the way.
// "/outbounds/0/streamSettings/sockopt/mark" thus adds three levels to the socks document, while
// "/inbounds/0/port" replaces the value that is there.
void put(json& doc, const char* pointer, const json& value) {
  doc[json::json_pointer(pointer)] = value;
}

TEST(Loader, RefusesNamingThePath) {
  // The port cases sit just outside both ends of the range, 0 and 65536, and show that the text
  // "1080" is not converted to a number. In the "destOverride" case "tls" is known, so the path
  // must carry the index of the second item, [1].
  const Bad socksCases[] = {
      {"/extra", 1, "extra: unknown member"},
      {"/log/loglevel", 5, "log.loglevel: must be a text"},
      {"/log/loglevel", "loud", "log.loglevel: unknown level"},
      {"/inbounds/0/port", 0, "inbounds[0].port: 0 outside 1-65535"},
      {"/inbounds/0/port", 65536, "inbounds[0].port: 65536 outside 1-65535"},
      {"/inbounds/0/port", "1080", "inbounds[0].port: must be a whole number"},
      {"/inbounds/0/port", 1080.5, "inbounds[0].port: must be a whole number"},
      // Whole, but beyond any integer the reader converts to.
      {"/inbounds/0/port", 1e300, "inbounds[0].port: 9223372036854775807 outside 1-65535"},
      {"/inbounds/0/port", -1e300, "inbounds[0].port: -9223372036854775808 outside 1-65535"},
      {"/inbounds/0/listen", "0.0.0.0", "inbounds[0].listen: must be a loopback address"},
      {"/inbounds/0/settings/auth", "password", "inbounds[0].settings.auth: unknown member"},
      {"/inbounds/0/settings/udp", "yes", "inbounds[0].settings.udp: must be true or false"},
      {"/inbounds/0/settings/ip", "localhost", "inbounds[0].settings.ip: must be an IPv4"},
      {"/inbounds/0/protocol", "http", "inbounds[0].protocol: unknown protocol"},
      {"/inbounds/0/sniffing/destOverride", json::array({"tls", "bittorrent"}),
       "inbounds[0].sniffing.destOverride[1]: unknown protocol"},
      {"/outbounds/1/settings/servers/0/port", 0,
       "outbounds[1].settings.servers[0].port: 0 outside 1-65535"},
      {"/outbounds/1/settings/servers/0/address", "192.0.2.1",
       "outbounds[1].settings.servers[0].address: must be an IPv4 loopback"},
      {"/outbounds/1/settings/servers/0/user", "u",
       "outbounds[1].settings.servers[0].user: unknown member"},
      {"/outbounds/1/settings/address", "127.0.0.1", "outbounds[1].settings: takes"},
      {"/outbounds/1/tag", "direct", "outbounds[1].tag: repeats"},
      {"/outbounds/0/protocol", "teleport", "outbounds[0].protocol: unknown protocol"},
      {"/outbounds/0/settings/targetStrategy", "UseIPv6",
       "outbounds[0].settings.targetStrategy: must be"},
      {"/outbounds/0/streamSettings/sockopt/mark", 1,
       "outbounds[0].streamSettings.sockopt.mark: unknown member"},
      {"/outbounds/0/streamSettings/security", "tls",
       "outbounds[0].streamSettings.security: unknown member"},
      {"/outbounds", json::array(), "outbounds: needs at least one outbound"},
      {"/stats/x", 1, "stats.x: unknown member"},
      {"/policy/system/statsOutboundUplink", "yes",
       "policy.system.statsOutboundUplink: must be true or false"},
      {"/policy/user", json::object(), "policy.user: unknown member"},
  };
  // The port texts fail for different reasons: "0" and "70000" are out of range, "53-" lacks its
  // end and "443-80" runs backwards. The "nowhere" case is well formed by itself and fails only
  // because no outbound has that tag. For scale, the /15 prefix of the pool spans 131072
  // addresses, and the highest size taken is 131070.
  const Bad routerCases[] = {
      {"/dns/servers/1/address", "not-an-ip", "dns.servers[1].address: must be"},
      {"/dns/servers/1/address", "192.168.1.1:0", "dns.servers[1].address: must be"},
      {"/dns/servers/0/domains/0", "site.test", "dns.servers[0].domains[0]: must be \"domain:\""},
      {"/dns/servers/0/skipFallback", 1, "dns.servers[0].skipFallback: must be true or false"},
      {"/dns/queryStrategy", "UseIPv6", "dns.queryStrategy: must be"},
      {"/dns/hosts", json::object(), "dns.hosts: unknown member"},
      {"/fakedns/poolSize", 0, "fakedns.poolSize: 0 outside 1-131070"},
      {"/fakedns/poolSize", 131071, "fakedns.poolSize: 131071 outside 1-131070"},
      {"/fakedns/ipPool", "198.18.0.0", "fakedns.ipPool: must be an IPv4 prefix"},
      {"/inbounds/0/settings/mtu", "1360", "inbounds[0].settings.mtu: must be a whole number"},
      {"/inbounds/0/settings/name", "", "inbounds[0].settings.name: is required"},
      {"/routing/rules/1/port", "0", "routing.rules[1].port: must be ports"},
      {"/routing/rules/1/port", "70000", "routing.rules[1].port: must be ports"},
      {"/routing/rules/1/port", "53-", "routing.rules[1].port: must be ports"},
      {"/routing/rules/1/port", "443-80", "routing.rules[1].port: must be ports"},
      {"/routing/rules/2/process", "fetch.exe", "routing.rules[2].process: must be a list"},
      {"/routing/rules/3/domain/0", "keyword:site", "routing.rules[3].domain[0]: must be"},
      {"/routing/rules/4/outboundTag", "nowhere", "routing.rules[4].outboundTag: names no"},
      {"/routing/rules/0/type", "chinaip", "routing.rules[0].type: must be \"field\""},
      {"/routing/rules/0/network", "tcp", "routing.rules[0].network: unknown member"},
      {"/routing/domainStrategy", "IPIfNonMatch", "routing.domainStrategy: must be \"AsIs\""},
  };
  // Changes a copy, so a case never sees the change of another. A failed ASSERT returns from this
  // lambda alone, and the remaining cases still run; the trace tells which one failed.
  auto check = [](const json& base, const Bad& c) {
    SCOPED_TRACE(std::string(c.path) + " = " + c.value.dump());
    json doc = base;
    put(doc, c.path, c.value);
    auto r = px::loadConfig(doc.dump());
    ASSERT_FALSE(r);
    // With position 0, rfind can match only at the start, so a result of 0 means that the message
    // begins with the expected text. The rest of its wording is left open.
    EXPECT_EQ(r.error().message().rfind(c.error, 0), 0u) << r.error().message();
  };
  // Checked before the cases: if a base document were refused by itself, a case could fail to load
  // for a reason that has nothing to do with its change.
  ASSERT_TRUE(px::loadConfig(socksDocument().dump())) << "the base documents load";
  ASSERT_TRUE(px::loadConfig(routerDocument().dump()));
  for (const Bad& c : socksCases) check(socksDocument(), c);
  for (const Bad& c : routerCases) check(routerDocument(), c);
  // Here no member can be blamed, so the message names the document itself.
  EXPECT_EQ(px::loadConfig("{").error().message(), "document: not valid JSON");
  EXPECT_EQ(px::loadConfig("[]").error().message(), "document: must be an object");
}

// The nulls are written into the text, so the reader does meet both members. "loglevel" as 5 is
// refused above, but as null it passes, and "udp", which was true, falls back to false.
TEST(Loader, NullCountsAsAbsent) {
  json doc = socksDocument();
  doc["log"]["loglevel"] = nullptr;
  doc["inbounds"][0]["settings"]["udp"] = nullptr;
  auto c = px::loadConfig(doc.dump());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_FALSE(c->inbounds[0].udp);
}

// Both ends of a range are inclusive, and a single port is a range whose ends are equal: "53"
// gives 53 to 53. A blank after the comma is accepted, an empty item after it is not.
TEST(PortList, TextForms) {
  struct Row {
    const char* text;
    std::vector<std::pair<int, int>> ranges;  // empty: refused
  };
  const Row rows[] = {
      {"53", {{53, 53}}},
      {"1000-2000", {{1000, 2000}}},
      {"53, 443", {{53, 53}, {443, 443}}},
      {"1-65535", {{1, 65535}}},
      {"", {}},
      {"a", {}},
      {"53,", {}},
      {"0-5", {}},
      {"5-65536", {}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    auto got = px::parsePortList(r.text);
    // No accepted text yields zero ranges, which leaves the empty list free to mean a refusal.
    if (r.ranges.empty()) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    // Asserted before the loop, which uses the same index for both lists.
    ASSERT_EQ(got->size(), r.ranges.size());
    for (size_t i = 0; i < got->size(); ++i) {
      EXPECT_EQ((*got)[i].low, r.ranges[i].first);
      EXPECT_EQ((*got)[i].high, r.ranges[i].second);
    }
  }
}

// A protocol registered by name is read and built by its own type, without a
// change to the loader: the core reads only "sockopt" of its streamSettings.
TEST(OutboundRegistry, PluggedTypeReadsItsOwnMembers) {
  // Keeps both JSON values as they were handed to parse, so the test can look at what the loader
  // passed on.
  struct Seen : px::OutboundSettings {
    json settings, stream;
  };
  // Static, so that the create lambda can count its calls without capturing anything.
  static int created = 0;
  px::OutboundType t;
  t.parse =
      [](const json& settings, const json& stream,
         const std::string& path) -> base::Result<std::shared_ptr<const px::OutboundSettings>> {
    // The list holds the members this type accepts in its streamSettings. "sockopt" is not among
    // them although the document below has it, so parsing succeeds only if the loader takes it out
    // first. The path is passed in to let the message name the member's full place.
    if (base::Error e = px::jr::object(stream, px::jr::member(path, "streamSettings"),
                                       {"network", "security", "realitySettings"}))
      return e;
    auto s = std::make_shared<Seen>();
    s->settings = settings;
    s->stream = stream;
    return std::shared_ptr<const px::OutboundSettings>(s);
  };
  // Fails on both branches, so no real outbound is needed. The two texts differ, and the one that
  // comes back shows whether "security" arrived here with the value that parse stored.
  t.create = [](const px::OutboundConfig& c,
                px::Engine&) -> base::Result<std::unique_ptr<px::Outbound>> {
    ++created;
    // The cast holds because the settings given to a type's create come from the same type's
    // parse.
    const auto& s = static_cast<const Seen&>(*c.settings);
    if (s.stream.value("security", "") != "reality") return base::newError("not reality");
    return base::newError("plugged type made no outbound");
  };
  // Must come before the document is loaded, since an unregistered protocol name is refused as
  // unknown.
  ASSERT_TRUE(px::registerOutboundType("plugged", t));
  EXPECT_FALSE(px::registerOutboundType("plugged", t)) << "a name is registered once";

  json doc = json::parse(R"({"outbounds": [{"tag": "reality-out", "protocol": "plugged",
      "settings": {"vnext": [{"address": "203.0.113.10", "port": 443}]},
      "streamSettings": {"network": "tcp", "security": "reality",
                         "realitySettings": {"show": false},
                         "sockopt": {"interface": "Ethernet"}}}]})");
  auto c = px::loadConfig(doc.dump());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->outbounds[0].interface, "Ethernet");
  const auto& seen = static_cast<const Seen&>(*c->outbounds[0].settings);
  // The parse above does not check "settings", so "vnext", which the loader itself knows nothing
  // of, comes through untouched.
  EXPECT_EQ(seen.settings["vnext"][0]["port"], 443);
  // The loader has read "sockopt" into the outbound's interface and kept it from the plugged type.
  EXPECT_FALSE(seen.stream.contains("sockopt"));

  // Moves the configuration away. The reference "seen" points to settings owned by it, so the
  // checks that use it stand above this line.
  auto inst = px::Instance::create(std::move(*c));
  ASSERT_FALSE(inst);
  // One call in total: loading has only parsed, and creating the instance made the single attempt.
  EXPECT_EQ(created, 1);
  // The instance puts the outbound's tag in front of the error that create returned.
  EXPECT_EQ(inst.error().message(), "outbound \"reality-out\": plugged type made no outbound");

  // The refusal now comes from the plugged type's own member list, yet it reads like one of the
  // loader's because of the path handed to parse.
  doc["outbounds"][0]["streamSettings"]["hysteriaSettings"] = json::object();
  auto bad = px::loadConfig(doc.dump());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "outbounds[0].streamSettings.hysteriaSettings: unknown member");
}

}  // namespace
