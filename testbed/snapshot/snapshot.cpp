#include "testbed/snapshot/snapshot.h"

#include <algorithm>
#include <map>

#include "base/format.h"
#include "testbed/snapshot/sections.h"

namespace tessaline::testbed::snapshot {

namespace {

using Part = base::Error (*)(const std::string&, Lines&);

// Each part of the snapshot with the kinds of line it gives.
struct partOf {
  Part read;
  std::vector<std::string> kinds;
};

bool wanted(const Source& s, const std::vector<std::string>& kinds) {
  if (s.only.empty()) return true;
  return std::any_of(kinds.begin(), kinds.end(), [&](const std::string& k) {
    return std::find(s.only.begin(), s.only.end(), k) != s.only.end();
  });
}

bool kept(const Source& s, const std::string& line) {
  if (s.only.empty()) return true;
  const std::string kind = line.substr(0, line.find(' '));
  return std::find(s.only.begin(), s.only.end(), kind) != s.only.end();
}

}  // namespace

base::Result<Lines> take(const Source& s) {
  if (s.netns.empty()) return base::newError("snapshot: no namespace");
  // Routes and addresses wait for duplicate detection to end; the others
  // read what lasts.
  Lines out;
  if (wanted(s, {"route", "addr"})) {
    auto addresses = settleAddresses(s.netns, std::chrono::seconds(10));
    if (!addresses) return base::wrap("snapshot", addresses.error());
    if (wanted(s, {"addr"}))
      if (base::Error e = kernelAddresses(*addresses, out)) return base::wrap("snapshot", e);
  }
  const partOf kernel[] = {{kernelRoutes, {"route"}},
                           {kernelLinks, {"link"}},
                           {dnsListeners, {"listen"}},
                           {firewallRules, {"fw"}}};
  for (const auto& p : kernel)
    if (wanted(s, p.kinds))
      if (base::Error e = p.read(s.netns, out)) return base::wrap("snapshot", e);
  if (!s.hostDir.empty()) {
    const partOf host[] = {{hostRecords, {"if", "host"}}, {registryNameServers, {"reg"}}};
    for (const auto& p : host)
      if (wanted(s, p.kinds))
        if (base::Error e = p.read(s.hostDir, out)) return base::wrap("snapshot", e);
  }
  if (!s.runFolder.empty() && wanted(s, {"file", "dir", "symlink"}))
    if (base::Error e = runFolderFiles(s.runFolder, out)) return base::wrap("snapshot", e);
  std::erase_if(out, [&](const std::string& l) { return !kept(s, l); });
  std::sort(out.begin(), out.end());
  return out;
}

Diff diff(const Lines& a, const Lines& b) {
  std::map<std::string, int> count;
  for (const auto& l : a) --count[l];
  for (const auto& l : b) ++count[l];
  Diff d;
  for (const auto& [line, n] : count) {
    for (int i = 0; i < n; ++i) d.added.push_back(line);
    for (int i = 0; i < -n; ++i) d.removed.push_back(line);
  }
  return d;
}

std::string Diff::text() const {
  std::string out;
  for (const auto& l : removed) out += "- " + l + "\n";
  for (const auto& l : added) out += "+ " + l + "\n";
  return out;
}

}  // namespace tessaline::testbed::snapshot
