/*
 * Translates a router configuration into a JSON document for the proxy engine and wraps the
 * resulting instance. newApplicationRouter normalizes the configuration, registers the DNS journal
 * if a path is set, builds and loads the document and creates the instance; nothing runs until
 * Start. Traffic enters by one TUN inbound and leaves through the local SOCKS port, the physical
 * interface or the DNS outbound, as the ordered rules decide. dnsUseOf settles which resolvers
 * take part, for the checks and the document alike.
 */
#include "vpn/client/cmd/tessaline/tunnel/approuter/application_router_windows.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "platform/proxy/loader.h"

#include "base/format.h"
#include "base/strings.h"
#include "base/winpath.h"
#include "vpn/client/cmd/tessaline/common/unicode_lower.h"
#include "vpn/client/cmd/tessaline/tunnel/approuter/dns_routing_journal_windows.h"

namespace tessaline {
namespace {

using nlohmann::json;

bool modeOnly(const applicationRouterConfig& c) {
  return c.Mode == "only";
}

// The cleaned lists and the choice of resolvers, worked out in one place so that checkDNS and the
// document cannot disagree.
struct dnsUse {
  std::vector<std::string> rules, physical, vpn;
  bool physicalInUse = false;
  bool vpnInUse = false;
};

dnsUse dnsUseOf(const applicationRouterConfig& c) {
  dnsUse u;
  u.rules = domainRules(c.Domains);
  u.physical = uniqueIPStrings(c.PhysicalDNS);
  u.vpn = uniqueIPStrings(c.VPNDNS);
  // Only mode uses one group: physical without ForceVPNDNSDefault, VPN with it. Exclude mode
  // always uses the VPN's, and adds the physical ones when there are domain rules to serve
  // directly.
  u.physicalInUse = modeOnly(c) ? !c.ForceVPNDNSDefault : !u.rules.empty();
  u.vpnInUse = !modeOnly(c) || c.ForceVPNDNSDefault;
  return u;
}

base::Error checkDNS(const applicationRouterConfig& c, const dnsUse& u) {
  if (modeOnly(c) && !c.ForceVPNDNSDefault && u.physical.empty())
    return base::newError("application router: physical DNS is required in only-selected mode");
  if (modeOnly(c) && c.ForceVPNDNSDefault && u.vpn.empty())
    return base::newError(
        "application router: VPN DNS is required for process-safe only-selected mode");
  if (!modeOnly(c) && u.vpn.empty())
    return base::newError("application router: VPN DNS is required in exclude-selected mode");
  if (!modeOnly(c) && !u.rules.empty() && u.physical.empty())
    return base::newError(
        "application router: physical DNS is required for direct domain exceptions");
  // In only mode all unmatched traffic goes direct; in exclude mode just the listed programs and
  // domains do. With no exceptions nothing needs the interface, and an empty name passes.
  bool direct = modeOnly(c) || !c.Applications.empty() || !u.rules.empty();
  if (direct && base::trimSpace(c.PhysicalInterface).empty())
    return base::newError("application router: physical interface is required for direct routing");
  return {};
}

bool absolutePath(const std::string& p) {
  // Accepts Windows paths and those of the platform the code is built for.
  return base::winpath::isAbs(p) || std::filesystem::path(p).is_absolute();
}

std::string cleanPath(const std::string& p) {
  if (base::winpath::isAbs(p)) return base::winpath::clean(p);
  std::string s = std::filesystem::path(p).lexically_normal().string();
  // lexically_normal keeps a trailing slash, so "/a/b/" becomes "/a/b" here; the size test spares
  // the root "/".
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

json dnsServers(const applicationRouterConfig& c, const dnsUse& u) {
  json servers = json::array();
  // Listed domains get made-up addresses, by which the router recognises their connections later.
  // skipFallback keeps this server away from all other names, which need real answers.
  if (!u.rules.empty())
    servers.push_back({{"address", "fakedns"}, {"domains", u.rules}, {"skipFallback", true}});
  if (u.physicalInUse) {
    for (const std::string& p : u.physical) {
      json s = {{"address", p}, {"tag", "physical-dns"}};
      // In exclude mode the physical servers may see only the excepted domains. In only mode they
      // carry no domain list and are the default resolver.
      if (!modeOnly(c)) {
        s["domains"] = u.rules;
        s["skipFallback"] = true;
      }
      servers.push_back(std::move(s));
    }
  }
  if (u.vpnInUse) {
    // No domain list, so these take whatever the servers above do not. All share one tag, and a
    // single routing rule covers them.
    for (const std::string& v : u.vpn) servers.push_back({{"address", v}, {"tag", "vpn-dns"}});
  }
  return servers;
}

json rule(json fields, const char* outbound) {
  fields["type"] = "field";
  fields["outboundTag"] = outbound;
  return fields;
}

json routingRules(const applicationRouterConfig& c, const dnsUse& u) {
  const char* listed = modeOnly(c) ? "vpn" : "direct";
  const char* other = modeOnly(c) ? "direct" : "vpn";
  json rules = json::array();
  // Rules are tried in order and the first match wins. The resolver's own queries come first, each
  // group sent out by the network it belongs to.
  if (u.physicalInUse && !u.physical.empty())
    rules.push_back(rule({{"inboundTag", {"physical-dns"}}}, "direct"));
  if (u.vpnInUse && !u.vpn.empty()) rules.push_back(rule({{"inboundTag", {"vpn-dns"}}}, "vpn"));
  // Must stand before the program and domain rules, or a listed program's DNS traffic would be
  // carried to its outbound instead of being answered by the resolver.
  rules.push_back(rule({{"inboundTag", {"apps-in"}}, {"port", "53"}}, "dns-out"));
  if (!c.Applications.empty())
    rules.push_back(rule({{"inboundTag", {"apps-in"}}, {"process", c.Applications}}, listed));
  if (!u.rules.empty())
    rules.push_back(rule({{"inboundTag", {"apps-in"}}, {"domain", u.rules}}, listed));
  // Has no condition beyond the inbound, so it must stay last; any rule after it would never be
  // reached for this traffic.
  rules.push_back(rule({{"inboundTag", {"apps-in"}}}, other));
  return rules;
}

json outbounds(const applicationRouterConfig& c) {
  json direct = {
      {"tag", "direct"}, {"protocol", "freedom"}, {"settings", {{"targetStrategy", "UseIPv4"}}}};
  // The TUN adapter is the default IPv4 path. Without binding to the physical interface, direct
  // connections would run back into the router.
  if (!base::trimSpace(c.PhysicalInterface).empty())
    direct["streamSettings"] = {{"sockopt", {{"interface", c.PhysicalInterface}}}};
  return json::array({
      {{"tag", "vpn"},
       {"protocol", "socks"},
       {"settings", {{"address", "127.0.0.1"}, {"port", c.ProxyPort}}}},
      direct,
      {{"tag", "dns-out"}, {"protocol", "dns"}, {"settings", json::object()}},
  });
}

json document(const applicationRouterConfig& c) {
  dnsUse u = dnsUseOf(c);
  json log = {{"loglevel", "warning"}, {"access", "none"}, {"dnsLog", false}};
  // The DNS log goes into the access log's file, so both are switched on together; a blank path
  // leaves both off.
  if (!base::trimSpace(c.DNSLogPath).empty()) {
    log["access"] = c.DNSLogPath;
    log["dnsLog"] = true;
  }
  return {
      {"log", log},
      {"dns",
       {{"disableFallbackIfMatch", true},
        {"queryStrategy", "UseIPv4"},
        {"servers", dnsServers(c, u)}}},
      {"fakedns", {{"ipPool", "198.18.0.0/15"}, {"poolSize", 65535}}},
      {"inbounds", json::array({{{"tag", "apps-in"},
                                 {"protocol", "tun"},
                                 {"settings", {{"name", c.TunName}, {"mtu", c.MTU}}},
                                 {"sniffing",
                                  {{"enabled", true},
                                   {"destOverride", {"http", "tls", "quic", "fakedns"}},
                                   {"routeOnly", false}}}}})},
      {"outbounds", outbounds(c)},
      {"routing", {{"domainStrategy", "AsIs"}, {"rules", routingRules(c, u)}}},
  };
}

// The journal path is the client's: the worker writes only at the one it
// allows beside its run folder.
base::Result<std::string> registerJournal(const applicationRouterConfig& c) {
  auto path = checkInstalledDNSRoutingJournalPath(c.DNSLogPath);
  if (!path.ok()) return path.error();
  dnsRoutingJournalMetadata m;
  m.mode = c.Mode;
  m.domains = c.Domains;
  m.physicalDNS = uniqueIPStrings(c.PhysicalDNS);
  m.vpnDNS = uniqueIPStrings(c.VPNDNS);
  m.forceVPNDNSDefault = c.ForceVPNDNSDefault;
  m.vpnProtocol = std::string(base::trimSpace(c.VPNProtocol));
  // Metadata and session record go under the checked path, not the one passed in. The caller puts
  // the same path into the document, so the engine's log and the journal meet.
  setDNSRoutingJournalMetadata(*path, std::move(m));
  writeDNSRoutingSessionRecord(*path, c.Mode, std::chrono::system_clock::now());
  return path;
}

}  // namespace

std::vector<std::string> uniqueIPStrings(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const std::string& s : in) {
    // Entries are compared as text and not parsed, so two spellings of one address both stay. The
    // order is kept, and with it the order of the servers.
    std::string t(base::trimSpace(s));
    if (!t.empty() && std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  }
  return out;
}

std::vector<std::string> domainRules(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const std::string& s : in) {
    std::string_view t = base::trimSpace(s);
    // Removes a single root dot: " Example.COM. " becomes "domain:example.com", and "." alone
    // leaves an empty name, which is dropped. The "domain:" form matches the name and its
    // subdomains.
    if (!t.empty() && t.back() == '.') t.remove_suffix(1);
    std::string name = lowerUnicode(t);
    if (name.empty()) continue;
    std::string r = "domain:" + name;
    if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(std::move(r));
  }
  return out;
}

base::Result<applicationRouterConfig> normalizeApplicationRouterConfig(applicationRouterConfig c) {
  // A bad port is refused because no default could reach the SOCKS server; name, MTU and mode are
  // repaired instead. An MTU of 9000 becomes 1360.
  if (c.ProxyPort < 1 || c.ProxyPort > 65535)
    return base::errorf("application router: invalid proxy port %d", c.ProxyPort);
  if (c.TunName.empty()) c.TunName = applicationRouterDefaultTunName;
  if (c.MTU < 1280 || c.MTU > 1500) c.MTU = 1360;
  if (c.Mode != "only") c.Mode = "exclude";
  if (auto err = checkDNS(c, dnsUseOf(c))) return err;
  if (!c.DNSLogPath.empty()) {
    // A relative path would depend on the process's current directory.
    if (!absolutePath(c.DNSLogPath))
      return base::newError("application router: DNS log path must be absolute");
    c.DNSLogPath = cleanPath(c.DNSLogPath);
  }
  return c;
}

base::Result<std::string> applicationRouterDocument(const applicationRouterConfig& c) {
  try {
    // dump throws on text that is not valid UTF-8, such as a badly encoded program path; the
    // caller gets an error instead of an exception.
    return document(c).dump();
  } catch (const json::exception& e) {
    return base::newError(e.what());
  }
}

applicationRouter::~applicationRouter() {
  (void)Close();
}

base::Error applicationRouter::Start() {
  // Held throughout the start, so Close on another thread waits and cannot free the instance under
  // it. After a failed start the instance stays, and Close still has something to release.
  std::lock_guard lock(mu_);
  if (!instance_) return base::newError("application router: starting TUN: router is closed");
  if (auto err = instance_->start())
    return base::errorf("application router: starting TUN: %w", err);
  return {};
}

base::Error applicationRouter::Close() {
  std::lock_guard lock(mu_);
  if (!instance_) return {};
  // The instance is dropped even if its close fails, so this error is reported once; later calls
  // return success and Start refuses.
  base::Error err = instance_->close();
  instance_.reset();
  return err;
}

base::Result<applicationRouterPtr> newApplicationRouter(applicationRouterConfig c) {
  auto n = normalizeApplicationRouterConfig(std::move(c));
  if (!n.ok()) return n.error();
  if (!n->DNSLogPath.empty()) {
    // Must come before the document is built, since the document takes the checked path.
    auto path = registerJournal(*n);
    if (!path.ok()) return path.error();
    n->DNSLogPath = *path;
  }
  auto doc = applicationRouterDocument(*n);
  if (!doc.ok()) return base::errorf("application router: encoding config: %w", doc.error());
  auto cfg = proxy::loadConfig(*doc);
  if (!cfg.ok()) return base::errorf("application router: parsing config: %w", cfg.error());
  auto instance = proxy::Instance::create(std::move(*cfg), proxy::Limits{});
  if (!instance.ok())
    return base::errorf("application router: building instance: %w", instance.error());
  return std::make_shared<applicationRouter>(std::move(*instance));
}

}  // namespace tessaline
