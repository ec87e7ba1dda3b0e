// The namespace's firewall ruleset: nft's when nft is installed, else what
// the kernel shows through iptables-save and ip6tables-save. Counters go.
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <sstream>

#include "base/format.h"
#include "base/strings.h"
#include "testbed/snapshot/sections.h"
#include "testbed/topology/child_process.h"

namespace tessaline::testbed::snapshot {
namespace {

bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  return false;
}

std::string withoutCounters(const std::string& line) {
  static const std::regex counters(R"( ?\[\d+:\d+\])");
  static const std::regex nftCounter(R"(counter packets \d+ bytes \d+)");
  return std::regex_replace(std::regex_replace(line, counters, ""), nftCounter, "counter");
}

// Run inside the namespace without `ip netns exec`, whose mount namespace
// and sysfs remount cost more than the listing itself: the rules are the
// network namespace's alone.
base::Result<std::string> runIn(const std::string& netns, std::vector<std::string> argv) {
  const std::string name = argv.front();
  auto r = captureCommand({.argv = std::move(argv), .netns = netns});
  if (!r) return r.error();
  if (r->exitCode != 0) return base::errorf("%s in %s: failed: %s", name, netns, r->output);
  return std::move(r->output);
}

base::Error nftRules(const std::string& netns, Lines& out) {
  auto text = runIn(netns, {"nft", "list", "ruleset"});
  if (!text) return base::wrap("nft", text.error());
  std::istringstream lines(*text);
  std::string context;  // the table and chain a rule sits in
  for (std::string line; std::getline(lines, line);) {
    std::string t(base::trimSpace(line));
    if (t.empty() || t == "}") continue;
    if (t.rfind("table ", 0) == 0 || t.rfind("chain ", 0) == 0) {
      if (t.rfind("table ", 0) == 0) context.clear();
      context += (context.empty() ? "" : " ") + t.substr(0, t.size() - (t.back() == '{' ? 2 : 0));
      out.push_back("fw nft " + context);
      continue;
    }
    out.push_back("fw nft " + context + " : " + withoutCounters(t));
  }
  return base::Error();
}

base::Error iptablesRules(const std::string& netns, Lines& out) {
  for (auto [tool, family] :
       {std::pair{"iptables-save", "v4"}, std::pair{"ip6tables-save", "v6"}}) {
    auto text = runIn(netns, {tool});
    if (!text) return base::wrap(tool, text.error());
    std::istringstream lines(*text);
    std::string table;
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line[0] == '#' || line == "COMMIT") continue;
      if (line[0] == '*') {
        table = line.substr(1);
        continue;
      }
      out.push_back(std::string("fw ") + family + " " + table + " " + withoutCounters(line));
    }
  }
  return base::Error();
}

}  // namespace

base::Error firewallRules(const std::string& netns, Lines& out) {
  if (onPath("nft")) return nftRules(netns, out);
  if (onPath("iptables-save")) return iptablesRules(netns, out);
  out.push_back("fw unreadable: neither nft nor iptables-save is installed");
  return base::Error();
}

}  // namespace tessaline::testbed::snapshot
