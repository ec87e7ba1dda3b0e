/*
 * Filters a host snapshot in two passes: the first collects the GUIDs of interfaces present, the
 * second drops registry lines naming another GUID.
 */
#include "tests/tunnel_native/host_lines.h"

#include <set>

namespace tunneltest {

tessaline::testbed::snapshot::Lines withoutRemovedInterfaceKeys(
    const tessaline::testbed::snapshot::Lines& lines) {
  std::set<std::string> present;
  for (const auto& l : lines) {
    auto at = l.find(" guid=\"");
    if (l.rfind("if ", 0) == 0 && at != std::string::npos)
      present.insert(l.substr(at + 7, l.find('"', at + 7) - at - 7));
  }
  tessaline::testbed::snapshot::Lines out;
  for (const auto& l : lines) {
    auto open = l.find("\\{");
    bool key = l.rfind("reg tcpip", 0) == 0 && open != std::string::npos;
    // Skips the backslash and keeps both braces: "\{AB}" yields "{AB}", the form the guid field
    // must have.
    if (key && !present.count(l.substr(open + 1, l.find('}', open) - open))) continue;
    out.push_back(l);
  }
  return out;
}

}  // namespace tunneltest
