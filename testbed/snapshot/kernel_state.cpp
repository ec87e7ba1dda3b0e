// The kernel's side of the snapshot, read through iproute2's JSON output and
// ss: routes, addresses, links, port-53 listeners. Only lasting facts go in:
// lifetimes, counters and DAD states change by themselves.
#include <algorithm>
#include <chrono>
#include <iterator>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/strings.h"
#include "testbed/snapshot/sections.h"
#include "testbed/topology/child_process.h"

namespace tessaline::testbed::snapshot {
namespace {

using nlohmann::json;

base::Result<json> jsonList(const std::string& text, const std::string& what) {
  if (base::trimSpace(text).empty()) return json::array();
  auto parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array())
    return base::errorf("%s: output is not a JSON list", what);
  return parsed;
}

std::vector<std::string> ipArgv(const std::string& netns, std::vector<std::string> args) {
  std::vector<std::string> argv{"ip", "-n", netns, "-j"};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

base::Result<json> ipJson(const std::string& netns, std::vector<std::string> args) {
  auto argv = ipArgv(netns, std::move(args));
  auto out = runCommand(argv);
  if (!out) return out.error();
  return jsonList(*out, base::joinStrings(argv, " "));
}

std::string str(const json& j, const char* key, const char* fallback = "") {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  return it->is_string() ? it->get<std::string>() : it->dump();
}

std::string flagsOf(const json& j) {
  std::vector<std::string> f;
  if (auto it = j.find("flags"); it != j.end() && it->is_array())
    for (const auto& x : *it) f.push_back(x.get<std::string>());
  std::sort(f.begin(), f.end());
  return base::joinStrings(f, ",");
}

std::string nexthopText(const json& h) {
  std::string s = "nexthop";
  if (h.contains("gateway")) s += " via " + str(h, "gateway");
  if (h.contains("dev")) s += " dev " + str(h, "dev");
  s += " weight " + str(h, "weight", "1");
  if (std::string f = flagsOf(h); !f.empty()) s += " flags " + f;
  return s;
}

std::string routeText(const char* family, const json& r) {
  std::string s = base::sprintf("route %s table=%s type=%s %s", family, str(r, "table", "main"),
                                str(r, "type", "unicast"), str(r, "dst"));
  if (r.contains("gateway")) s += " via " + str(r, "gateway");
  if (r.contains("dev")) s += " dev " + str(r, "dev");
  s += " proto " + str(r, "protocol", "-") + " scope " + str(r, "scope", "-");
  if (r.contains("metric")) s += " metric " + str(r, "metric");
  if (r.contains("prefsrc")) s += " src " + str(r, "prefsrc");
  if (std::string f = flagsOf(r); !f.empty()) s += " flags " + f;
  if (auto it = r.find("nexthops"); it != r.end() && it->is_array()) {
    std::vector<std::string> hops;
    for (const auto& h : *it) hops.push_back(nexthopText(h));
    std::sort(hops.begin(), hops.end());
    for (const auto& h : hops) s += " " + h;
  }
  return s;
}

bool anyTentative(const json& links) {
  for (const auto& l : links)
    if (auto info = l.find("addr_info"); info != l.end() && info->is_array())
      for (const auto& a : *info)
        if (a.value("tentative", false)) return true;
  return false;
}

}  // namespace

base::Result<std::string> settleAddresses(const std::string& netns,
                                          std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  const auto argv = ipArgv(netns, {"addr", "show"});
  for (;;) {
    auto out = runCommand(argv);
    if (!out) return base::wrap("addresses", out.error());
    auto links = jsonList(*out, base::joinStrings(argv, " "));
    if (!links) return base::wrap("addresses", links.error());
    if (!anyTentative(*links) || std::chrono::steady_clock::now() >= deadline) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

base::Error kernelRoutes(const std::string& netns, Lines& out) {
  for (auto [flag, name] : {std::pair{"-4", "v4"}, std::pair{"-6", "v6"}}) {
    auto routes = ipJson(netns, {flag, "-d", "route", "show", "table", "all"});
    if (!routes) return base::wrap("routes", routes.error());
    for (const auto& r : *routes) out.push_back(routeText(name, r));
  }
  return base::Error();
}

base::Error kernelAddresses(const std::string& listing, Lines& out) {
  auto links = jsonList(listing, "ip addr show");
  if (!links) return base::wrap("addresses", links.error());
  for (const auto& l : *links) {
    auto info = l.find("addr_info");
    if (info == l.end() || !info->is_array()) continue;
    for (const auto& a : *info) {
      std::string s = base::sprintf("addr %s %s %s/%s scope %s", str(l, "ifname"), str(a, "family"),
                                    str(a, "local"), str(a, "prefixlen"), str(a, "scope", "-"));
      if (a.value("noprefixroute", false)) s += " noprefixroute";
      out.push_back(s);
    }
  }
  return base::Error();
}

base::Error kernelLinks(const std::string& netns, Lines& out) {
  auto links = ipJson(netns, {"link", "show"});
  if (!links) return base::wrap("links", links.error());
  for (const auto& l : *links) {
    std::string flags = flagsOf(l);
    bool carrier = flags.find("LOWER_UP") != std::string::npos;
    out.push_back(base::sprintf("link %s type=%s flags=%s carrier=%d mtu=%s", str(l, "ifname"),
                                str(l, "link_type", "-"), flags, carrier ? 1 : 0,
                                str(l, "mtu", "-")));
  }
  return base::Error();
}

base::Error dnsListeners(const std::string& netns, Lines& out) {
  auto text = runCommand({"ss", "-N", netns, "-H", "-l", "-n", "-t", "-u"});
  if (!text) return base::wrap("listeners", text.error());
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> fields{std::istream_iterator<std::string>(words),
                                    std::istream_iterator<std::string>()};
    if (fields.size() < 5) continue;
    const std::string& local = fields[4];
    auto colon = local.rfind(':');
    if (colon == std::string::npos || local.substr(colon + 1) != "53") continue;
    out.push_back("listen " + fields[0] + " " + local);
  }
  return base::Error();
}

}  // namespace tessaline::testbed::snapshot
