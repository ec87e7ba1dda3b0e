/*
 * Turns a JSON document into a Config in one pass: loadConfig parses the text, readDocument hands
 * the top-level members to their readers, and checkTags compares the tags once the outbounds and
 * rules are all in. A section's reader refuses unknown members, then reads over defaults set
 * beforehand. The first error ends the load, so a half-filled Config is dropped. Outbound settings
 * are left to the type registered for the protocol; the rest is read here.
 */
#include "platform/proxy/loader.h"

#include <charconv>

#include "base/format.h"
#include "base/strings.h"
#include "platform/proxy/json_reader.h"
#include "platform/proxy/outbound.h"

namespace tessaline::proxy {
namespace {

using jr::fail;
using jr::member;
using nlohmann::json;

base::Error readLog(const json& j, LogConfig& out) {
  const std::string p = "log";
  // A null j passes here and reads as an empty object, so a document without a log gets the level
  // "warning".
  if (base::Error e = jr::object(j, p, {"loglevel", "access", "dnsLog"})) return e;
  std::string level = "warning";
  if (base::Error e = jr::text(j, "loglevel", p, level)) return e;
  static const std::pair<std::string_view, LogLevel> levels[] = {{"debug", LogLevel::debug},
                                                                 {"info", LogLevel::info},
                                                                 {"warning", LogLevel::warning},
                                                                 {"error", LogLevel::error},
                                                                 {"none", LogLevel::none}};
  bool known = false;
  for (const auto& [name, value] : levels) {
    if (name == level) out.level = value, known = true;
  }
  if (!known) return fail(member(p, "loglevel"), "unknown level \"" + level + "\"");
  if (base::Error e = jr::text(j, "access", p, out.access)) return e;
  return jr::boolean(j, "dnsLog", p, out.dnsLog);
}

base::Error readDomains(const json& obj, std::string_view key, const std::string& path,
                        std::vector<std::string>& out) {
  // Read apart from out, because what is stored differs from what is given: "domain:Example.COM"
  // goes in as "example.com". The index in raw also gives the error path, whatever out already
  // holds.
  std::vector<std::string> raw;
  if (base::Error e = jr::texts(obj, key, path, raw)) return e;
  for (size_t i = 0; i < raw.size(); ++i) {
    std::string_view r = raw[i];
    // The prefix is cut only when it is there: substr(7) on a shorter text such as "a.b" would
    // throw before the check below could refuse it.
    std::string name = base::toLowerASCII(r.substr(r.starts_with("domain:") ? 7 : 0));
    if (!r.starts_with("domain:") || name.empty() || name.find_first_of(" /:") != std::string::npos)
      return fail(jr::element(member(path, key), i), "must be \"domain:\" and a name");
    out.push_back(name);
  }
  return {};
}

base::Error readDnsServer(const json& j, const std::string& p, DnsServerConfig& out) {
  // jr::object lets null pass, so a null list element has to be refused here.
  if (!j.is_object()) return fail(p, "must be an object");
  if (base::Error e = jr::object(j, p, {"address", "domains", "skipFallback", "tag"})) return e;
  if (base::Error e = jr::text(j, "address", p, out.address)) return e;
  if (out.address != "fakedns") {
    std::string_view a = out.address;
    auto ip = base::ipAddress::parse(a);
    if (!ip) {
      // "address:port" for a server off port 53.
      auto colon = a.rfind(':');
      // The text splits at its last colon, and from_chars must use up the whole tail: "5353" gives
      // 5353, "53x" stops early, "70000" overflows uint16_t, and an empty tail is an error. Only
      // IPv4 may carry a port; IPv6 text is read whole above, so "::1:53" is one address.
      uint16_t port = 0;
      if (colon != std::string_view::npos) {
        ip = base::ipAddress::parse(a.substr(0, colon));
        auto tail = a.substr(colon + 1);
        auto [ptr, ec] = std::from_chars(tail.data(), tail.data() + tail.size(), port);
        if (ec != std::errc() || ptr != tail.data() + tail.size() || port == 0 || !ip || !ip->is4())
          ip.reset();
      }
      if (!ip) return fail(member(p, "address"), "must be \"fakedns\" or an IP address");
      out.port = port;
    }
    out.ip = *ip;
  }
  if (base::Error e = readDomains(j, "domains", p, out.domains)) return e;
  if (base::Error e = jr::boolean(j, "skipFallback", p, out.skipFallback)) return e;
  return jr::text(j, "tag", p, out.tag);
}

base::Error readDns(const json& j, DnsConfig& out) {
  const std::string p = "dns";
  if (!j.is_object()) return fail(p, "must be an object");
  if (base::Error e = jr::object(j, p, {"disableFallbackIfMatch", "queryStrategy", "servers"}))
    return e;
  if (base::Error e = jr::boolean(j, "disableFallbackIfMatch", p, out.disableFallbackIfMatch))
    return e;
  std::string strategy = "UseIP";
  if (base::Error e = jr::text(j, "queryStrategy", p, strategy)) return e;
  if (strategy != "UseIP" && strategy != "UseIPv4")
    return fail(member(p, "queryStrategy"), "must be \"UseIP\" or \"UseIPv4\"");
  out.ipv4Only = strategy == "UseIPv4";
  return jr::list(j, "servers", p, [&](const json& s, const std::string& sp) {
    DnsServerConfig server;
    base::Error e = readDnsServer(s, sp, server);
    out.servers.push_back(std::move(server));
    return e;
  });
}

base::Error readFakeDns(const json& j, FakeDnsConfig& out) {
  const std::string p = "fakedns";
  if (!j.is_object()) return fail(p, "must be an object");
  if (base::Error e = jr::object(j, p, {"ipPool", "poolSize"})) return e;
  std::string pool = "198.18.0.0/15";
  if (base::Error e = jr::text(j, "ipPool", p, pool)) return e;
  auto prefix = base::ipPrefix::parse(pool);
  // /30 is the longest prefix that leaves an address to give out: 4 less 2 is 2, while /31 would
  // leave none.
  if (!prefix || !prefix->addr().is4() || prefix->bits() > 30)
    return fail(member(p, "ipPool"), "must be an IPv4 prefix of at most /30");
  out.pool = prefix->masked();
  // The network and broadcast addresses are never handed out.
  int64_t capacity = (int64_t{1} << (32 - out.pool.bits())) - 2;
  int64_t size = 65535;
  // The pool bounds a given size: /15 has 2^17 - 2 = 131070 addresses. The shift is done in
  // int64_t since /0 needs 2^32, and 2^32 - 2 still fits the uint32_t cast below.
  if (base::Error e = jr::integer(j, "poolSize", p, 1, capacity, size)) return e;
  out.poolSize = static_cast<uint32_t>(size);
  return {};
}

base::Error readSniffing(const json& j, const std::string& p, SniffingConfig& out) {
  if (base::Error e = jr::object(j, p, {"enabled", "destOverride", "routeOnly"})) return e;
  if (base::Error e = jr::boolean(j, "enabled", p, out.enabled)) return e;
  if (base::Error e = jr::texts(j, "destOverride", p, out.destOverride)) return e;
  for (size_t i = 0; i < out.destOverride.size(); ++i) {
    const std::string& d = out.destOverride[i];
    if (d != "http" && d != "tls" && d != "quic" && d != "fakedns")
      return fail(jr::element(member(p, "destOverride"), i), "unknown protocol \"" + d + "\"");
  }
  return jr::boolean(j, "routeOnly", p, out.routeOnly);
}

base::Error readInbound(const json& j, const std::string& p, InboundConfig& out) {
  if (!j.is_object()) return fail(p, "must be an object");
  if (base::Error e =
          jr::object(j, p, {"tag", "listen", "port", "protocol", "settings", "sniffing"}))
    return e;
  if (base::Error e = jr::text(j, "tag", p, out.tag)) return e;
  if (base::Error e = jr::text(j, "protocol", p, out.protocol)) return e;
  // jr::at gives null when settings is absent, and the readers below take that as an object
  // without members; for tun the required name is then missed.
  const json& settings = jr::at(j, "settings");
  const std::string sp = member(p, "settings");
  if (out.protocol == "socks") {
    std::string listen = "127.0.0.1";
    if (base::Error e = jr::text(j, "listen", p, listen)) return e;
    auto ip = base::ipAddress::parse(listen);
    // Any address but loopback is refused, so no configuration can name one that other machines
    // reach.
    if (!ip || !ip->isLoopback()) return fail(member(p, "listen"), "must be a loopback address");
    out.listen = *ip;
    // jr::port takes an absent member as fine and would leave out.port at its default, so its
    // presence is checked first.
    if (jr::at(j, "port").is_null()) return fail(member(p, "port"), "is required");
    if (base::Error e = jr::port(j, "port", p, out.port)) return e;
    if (base::Error e = jr::object(settings, sp, {"udp", "ip"})) return e;
    if (base::Error e = jr::boolean(settings, "udp", sp, out.udp)) return e;
    // The UDP address follows listen unless given. With listen "::1" it is not IPv4, so such an
    // inbound must set ip, even when udp is false.
    std::string udpIp = listen;
    if (base::Error e = jr::text(settings, "ip", sp, udpIp)) return e;
    auto uip = base::ipAddress::parse(udpIp);
    if (!uip || !uip->is4()) return fail(member(sp, "ip"), "must be an IPv4 address");
    out.udpIp = *uip;
  } else if (out.protocol == "tun") {
    // listen and port are allowed above for socks, so tun has to refuse them itself, with the
    // words of an unknown member.
    if (!jr::at(j, "listen").is_null()) return fail(member(p, "listen"), "unknown member");
    if (!jr::at(j, "port").is_null()) return fail(member(p, "port"), "unknown member");
    if (base::Error e = jr::object(settings, sp, {"name", "mtu"})) return e;
    if (base::Error e = jr::text(settings, "name", sp, out.tunName)) return e;
    if (out.tunName.empty()) return fail(member(sp, "name"), "is required");
    int64_t mtu = 1500;
    if (base::Error e = jr::integer(settings, "mtu", sp, 576, 65535, mtu)) return e;
    out.mtu = static_cast<uint32_t>(mtu);
  } else {
    return fail(member(p, "protocol"), "unknown protocol \"" + out.protocol + "\"");
  }
  return readSniffing(jr::at(j, "sniffing"), member(p, "sniffing"), out.sniffing);
}

base::Error readOutbound(const json& j, const std::string& p, OutboundConfig& out) {
  if (!j.is_object()) return fail(p, "must be an object");
  if (base::Error e = jr::object(j, p, {"tag", "protocol", "settings", "streamSettings"})) return e;
  if (base::Error e = jr::text(j, "tag", p, out.tag)) return e;
  if (base::Error e = jr::text(j, "protocol", p, out.protocol)) return e;
  const OutboundType* type = findOutboundType(out.protocol);
  if (type == nullptr)
    return fail(member(p, "protocol"), "unknown protocol \"" + out.protocol + "\"");
  const json& settings = jr::at(j, "settings");
  std::string sp = member(p, "settings");
  if (!settings.is_null() && !settings.is_object()) return fail(sp, "must be an object");
  // A copy, unlike settings, because sockopt is taken out of it below and the document is const.
  json stream = jr::at(j, "streamSettings");
  std::string ssp = member(p, "streamSettings");
  if (!stream.is_null() && !stream.is_object()) return fail(ssp, "must be an object");
  if (stream.is_object() && stream.contains("sockopt")) {
    const json& sockopt = stream["sockopt"];
    std::string op = member(ssp, "sockopt");
    if (!sockopt.is_null() && !sockopt.is_object()) return fail(op, "must be an object");
    if (base::Error e = jr::object(sockopt, op, {"interface"})) return e;
    if (base::Error e = jr::text(sockopt, "interface", op, out.interface)) return e;
    // sockopt refers into stream, so interface is read before this erase. The type's parse never
    // sees sockopt, and need not know a member common to all types.
    stream.erase("sockopt");
    // A streamSettings with nothing but sockopt counts as absent, so parse gets null and not an
    // empty object.
    if (stream.empty()) stream = nullptr;
  }
  auto parsed = type->parse(settings, stream, p);
  if (!parsed) return parsed.error();
  out.settings = std::move(*parsed);
  return {};
}

base::Error readRule(const json& j, const std::string& p, RoutingRule& out) {
  if (!j.is_object()) return fail(p, "must be an object");
  if (base::Error e =
          jr::object(j, p, {"type", "inboundTag", "port", "process", "domain", "outboundTag"}))
    return e;
  std::string type;
  if (base::Error e = jr::text(j, "type", p, type)) return e;
  if (type != "field") return fail(member(p, "type"), "must be \"field\"");
  if (base::Error e = jr::texts(j, "inboundTag", p, out.inboundTags)) return e;
  const json& port = jr::at(j, "port");
  if (!port.is_null()) {
    // Stays nullopt unless one of the two forms fits, so a list, a bool, 0 and a bad text all end
    // in the one error. 443 gives the range 443-443. A float such as 443.0 is refused here, though
    // jr::integer would take it.
    std::optional<std::vector<PortRange>> ranges;
    if (port.is_string()) ranges = parsePortList(port.get<std::string>());
    if (port.is_number_integer() && port.get<int64_t>() >= 1 && port.get<int64_t>() <= 65535)
      ranges = std::vector<PortRange>{{port.get<uint16_t>(), port.get<uint16_t>()}};
    if (!ranges) return fail(member(p, "port"), "must be ports or ranges in 1-65535");
    out.ports = std::move(*ranges);
  }
  if (base::Error e = jr::texts(j, "process", p, out.processes)) return e;
  if (base::Error e = readDomains(j, "domain", p, out.domains)) return e;
  if (base::Error e = jr::text(j, "outboundTag", p, out.outboundTag)) return e;
  // An empty tag could otherwise match an outbound without a tag in checkTags.
  if (out.outboundTag.empty()) return fail(member(p, "outboundTag"), "is required");
  return {};
}

base::Error readRouting(const json& j, RoutingConfig& out) {
  const std::string p = "routing";
  if (!j.is_object()) return fail(p, "must be an object");
  if (base::Error e = jr::object(j, p, {"domainStrategy", "rules"})) return e;
  std::string strategy = "AsIs";
  if (base::Error e = jr::text(j, "domainStrategy", p, strategy)) return e;
  if (strategy != "AsIs") return fail(member(p, "domainStrategy"), "must be \"AsIs\"");
  return jr::list(j, "rules", p, [&](const json& r, const std::string& rp) {
    RoutingRule rule;
    base::Error e = readRule(r, rp, rule);
    out.rules.push_back(std::move(rule));
    return e;
  });
}

// Takes the root since the settings lie in two members. Being there is what turns statistics on:
// "stats": {} enables them, null or absence does not. The policy flags are read either way,
// through jr::at, which turns a missing policy into a missing system.
base::Error readStats(const json& root, StatsConfig& out) {
  const json& stats = jr::at(root, "stats");
  if (!stats.is_null()) {
    if (!stats.is_object()) return fail("stats", "must be an object");
    if (base::Error e = jr::object(stats, "stats", {})) return e;
    out.enabled = true;
  }
  const json& policy = jr::at(root, "policy");
  if (base::Error e = jr::object(policy, "policy", {"system"})) return e;
  const json& system = jr::at(policy, "system");
  if (base::Error e =
          jr::object(system, "policy.system", {"statsOutboundUplink", "statsOutboundDownlink"}))
    return e;
  if (base::Error e =
          jr::boolean(system, "statsOutboundUplink", "policy.system", out.outboundUplink))
    return e;
  return jr::boolean(system, "statsOutboundDownlink", "policy.system", out.outboundDownlink);
}

// Tags are how rules and DNS servers name their ends: each must be unique.
base::Error checkTags(const Config& c) {
  // Each outbound is compared with those before it, so the error names the later of two. Outbounds
  // without a tag may repeat, as no rule can name them.
  for (size_t i = 0; i < c.outbounds.size(); ++i) {
    for (size_t k = 0; k < i; ++k) {
      if (!c.outbounds[i].tag.empty() && c.outbounds[i].tag == c.outbounds[k].tag)
        return fail(member(jr::element("outbounds", i), "tag"), "repeats an earlier tag");
    }
  }
  if (!c.routing) return {};
  for (size_t i = 0; i < c.routing->rules.size(); ++i) {
    const std::string& tag = c.routing->rules[i].outboundTag;
    bool found = false;
    for (const auto& o : c.outbounds) found = found || o.tag == tag;
    if (!found)
      return fail(member(jr::element("routing.rules", i), "outboundTag"),
                  "names no outbound \"" + tag + "\"");
  }
  return {};
}

base::Error readDocument(const json& root, Config& c) {
  if (!root.is_object()) return fail("document", "must be an object");
  // The empty path keeps a prefix off the names: an unknown member reads "foo: unknown member",
  // and the lists below give "inbounds[0]".
  if (base::Error e = jr::object(
          root, "",
          {"log", "dns", "fakedns", "inbounds", "outbounds", "routing", "stats", "policy"}))
    return e;
  if (base::Error e = readLog(jr::at(root, "log"), c.log)) return e;
  if (const json& d = jr::at(root, "dns"); !d.is_null()) {
    // The optional is filled before reading, so "dns": {} gives a DnsConfig of defaults, while
    // null or no member leaves dns empty. fakedns and routing work the same way.
    c.dns.emplace();
    if (base::Error e = readDns(d, *c.dns)) return e;
  }
  if (const json& f = jr::at(root, "fakedns"); !f.is_null()) {
    c.fakedns.emplace();
    if (base::Error e = readFakeDns(f, *c.fakedns)) return e;
  }
  if (base::Error e = jr::list(root, "inbounds", "", [&](const json& j, const std::string& p) {
        InboundConfig in;
        base::Error err = readInbound(j, p, in);
        c.inbounds.push_back(std::move(in));
        return err;
      }))
    return e;
  if (base::Error e = jr::list(root, "outbounds", "", [&](const json& j, const std::string& p) {
        OutboundConfig out;
        base::Error err = readOutbound(j, p, out);
        c.outbounds.push_back(std::move(out));
        return err;
      }))
    return e;
  if (c.outbounds.empty()) return fail("outbounds", "needs at least one outbound");
  if (const json& r = jr::at(root, "routing"); !r.is_null()) {
    c.routing.emplace();
    if (base::Error e = readRouting(r, *c.routing)) return e;
  }
  if (base::Error e = readStats(root, c.stats)) return e;
  // Last, since rules are checked against outbounds: both must be complete, and the order of
  // members in the document plays no part.
  return checkTags(c);
}

}  // namespace

std::optional<std::vector<PortRange>> parsePortList(std::string_view text) {
  std::vector<PortRange> out;
  auto number = [](std::string_view s, uint16_t& v) {
    // Blanks around a number are dropped, so "53, 443" works. n is wider than the port, so 70000
    // is read and then refused by its range; a sign is no digit to from_chars here, and fails.
    s = base::trimSpace(s);
    unsigned n = 0;
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
    if (s.empty() || ec != std::errc() || ptr != s.data() + s.size() || n < 1 || n > 65535)
      return false;
    v = static_cast<uint16_t>(n);
    return true;
  };
  // "53,1000-2000" runs twice: 53-53, then 1000-2000. The end is tested after the part is read, so
  // an empty text or a trailing comma still yields an empty part, which number() refuses.
  while (true) {
    auto comma = text.find(',');
    std::string_view part = text.substr(0, comma);
    PortRange r;
    auto dash = part.find('-');
    if (dash == std::string_view::npos) {
      if (!number(part, r.low)) return std::nullopt;
      r.high = r.low;
    } else if (!number(part.substr(0, dash), r.low) || !number(part.substr(dash + 1), r.high) ||
               r.low > r.high) {
      return std::nullopt;
    }
    out.push_back(r);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

base::Result<Config> loadConfig(std::string_view document) {
  // With exceptions off, bad JSON gives a discarded value instead of a throw.
  json root = json::parse(document, nullptr, false);
  if (root.is_discarded()) return base::newError("document: not valid JSON");
  Config c;
  if (base::Error e = readDocument(root, c)) return e;
  return c;
}

}  // namespace tessaline::proxy
