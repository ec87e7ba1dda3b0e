#include "testbed/snapshot/snapshot.h"

#include <algorithm>
#include <map>

#include "base/format.h"
#include "testbed/snapshot/sections.h"

namespace tessaline::testbed::snapshot {

base::Result<Lines> take(const Source& s) {
  if (s.netns.empty()) return base::newError("snapshot: no namespace");
  if (base::Error e = settleAddresses(s.netns, std::chrono::seconds(10)))
    return base::wrap("snapshot", e);
  Lines out;
  using Part = base::Error (*)(const std::string&, Lines&);
  for (Part p : {kernelRoutes, kernelAddresses, kernelLinks, dnsListeners, firewallRules})
    if (base::Error e = p(s.netns, out)) return base::wrap("snapshot", e);
  if (!s.hostDir.empty())
    for (Part p : {hostRecords, registryNameServers})
      if (base::Error e = p(s.hostDir, out)) return base::wrap("snapshot", e);
  if (!s.runFolder.empty())
    if (base::Error e = runFolderFiles(s.runFolder, out)) return base::wrap("snapshot", e);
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
