// Crash sweeps of a tunnel's barriers with its Wintun adapter: a native
// tunnel with its plan and monitor (killed in the bring-up, in a widening of
// the monitor or in the teardown) and the application-router paths. The
// composed recovery (stale adapters first, then the leak state) must leave
// the adapter bare, no record, port 53 free and the host as before.
#pragma once

#include <algorithm>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "testbed/leak-scenario/dns_reservation.h"
#include "tests/leak_file/crash_sweep.h"

namespace leakcrash {

// Each recovery must leave port 53 of the fail-closed endpoints free again.
inline void expectPort53Free(const std::string& after) {
  auto port = tessaline::scenario::startDNSBarrierReservation(53);
  ASSERT_TRUE(port.ok()) << "port 53 held after " << after << ": " << port.error().message();
  base::Error closed = (*port)->Close();
  EXPECT_FALSE(closed) << "closing the reservation after " << after << ": " << closed.message();
}

// A widening's scenario and the call by which the world undoes a barrier;
// worldRoute, when set, is the gateway the world adds beside the user's.
struct widening {
  const char* mode;
  const char* worldCall;
  const char* worldRoute = nullptr;
};

class NativeMonitorCrashSweep : public LeakCrashSweep {
 protected:
  void SetUp() override {
    LeakCrashSweep::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    afterRecovery = expectPort53Free;
    beforeCompare = [this](const std::string& after) { removeRecoveredAdapters(after); };
    routes = defaultRoutes();
    ASSERT_NE(routes.find("default"), std::string::npos);
    base = snapshot();
    for (const auto& l : base)
      if (l.rfind("reg ", 0) == 0) hostGuids.insert(registryGuid(l));
    // Checked by removeRecoveredAdapters instead.
    passOver = [this](const std::string& line) { return isAdapterLine(line); };
  }
  // The native tunnel's bring-up calls, from a dry run.
  void traceBringUp() {
    bringUp = tracedCalls("monitor-start");
    ASSERT_FALSE(bringUp.empty());
    expectRecovered(base, "monitor-start dry run");
  }

  // The Wintun adapters (TUN links) of the client namespace, by ifindex.
  std::map<std::string, std::string> tunLinks() {
    std::istringstream out(ipOutput({"-o", "link", "show", "type", "tun"}));
    std::map<std::string, std::string> links;
    for (std::string line; std::getline(out, line);) {
      auto colon = line.find(": ");
      if (colon == std::string::npos) continue;
      std::string name = line.substr(colon + 2, line.find(':', colon + 2) - colon - 2);
      if (name.rfind("wtun", 0) == 0) links[line.substr(0, colon)] = name;
    }
    return links;
  }
  static bool isAdapterRecord(const std::string& line) {
    return line.rfind("if ", 0) == 0 && line.find(" kernelName=\"wtun") != std::string::npos;
  }
  static std::string recordField(const std::string& line, const std::string& key) {
    auto at = line.find(" " + key + "=");
    if (at == std::string::npos) return "";
    at += key.size() + 2;
    if (line[at] == '"') return line.substr(at + 1, line.find('"', at + 1) - at - 1);
    return line.substr(at, line.find(' ', at) - at);
  }
  // "{...}" of "reg tcpip\\{...} Name=...".
  static std::string registryGuid(const std::string& line) {
    auto open = line.find('{');
    return open == std::string::npos ? "" : line.substr(open, line.find('}', open) + 1 - open);
  }
  // An adapter's record, or a registry value of an interface the host did
  // not have before: the scenarios' adapters are the only ones they add.
  bool isAdapterLine(const std::string& line) const {
    if (isAdapterRecord(line)) return true;
    return line.rfind("reg ", 0) == 0 && !hostGuids.contains(registryGuid(line));
  }
  // The host keeps the record and registry values of an adapter gone, as
  // Windows keeps its interface entry. A killed tunnel leaves its adapter
  // (without carrier once its session is gone): the recovery must have left
  // no address, route or name server on it. The test then deletes it, as the
  // next bring-up makes a fresh one.
  void removeRecoveredAdapters(const std::string& after) {
    sweepTimes::scope t(times, "adapter check");
    auto links = tunLinks();
    for (const auto& [index, link] : links) {
      SCOPED_TRACE("adapter " + link + " after " + after);
      ++adaptersLeft;
      EXPECT_EQ(ipOutput({"-4", "-o", "addr", "show", "dev", link}), "") << "addresses left";
      EXPECT_EQ(ipOutput({"-6", "-o", "addr", "show", "dev", link, "scope", "global"}), "")
          << "addresses left";
      EXPECT_EQ(ipOutput({"-4", "route", "show", "table", "all", "dev", link}), "")
          << "IPv4 routes left";
      EXPECT_EQ(ipOutput({"link", "del", link}), "");
    }
    // Only the host's records and registry values say what it kept.
    auto lines = snap::take({topo->clientNamespace(), topo->hostDir(), runFolder, {"if", "reg"}});
    ASSERT_TRUE(lines) << lines.error().message();
    std::set<std::string> recovered;
    for (const auto& l : *lines) {
      if (!isAdapterRecord(l)) continue;
      std::string guid = recordField(l, "guid");
      if (!links.contains(recordField(l, "ifindex"))) continue;
      recovered.insert(guid);
      for (const char* empty : {" dns4= ", " dns6= "})
        EXPECT_NE(l.find(empty), std::string::npos) << "name servers left: " << l;
    }
    for (const auto& l : *lines) {
      if (l.rfind("reg ", 0) != 0) continue;
      for (const auto& g : recovered) {
        if (::base::toLowerASCII(registryGuid(l)) == ::base::toLowerASCII(g)) {
          EXPECT_TRUE(l.ends_with("=\"\"")) << "registry value left: " << l;
        }
      }
    }
  }

  // The mode's calls from `from` to its end, each killed before and after,
  // every one or the first, middle and last.
  void sweepFrom(const std::string& mode, const std::vector<std::string>& calls, size_t from,
                 bool every) {
    SCOPED_TRACE(mode);
    ASSERT_GT(calls.size(), from) << "nothing to sweep";
    size_t points = 0, leftUp = 0;
    for (size_t i : chosen(calls.size() - from, every)) {
      for (const char* phase : {"before", "after"}) {
        std::string spec = calls[from + i] + ":" + phase;
        SCOPED_TRACE(mode + " killed at " + spec);
        ASSERT_EQ(killedAt(mode, spec), 128 + SIGKILL);
        ++points;
        if (defaultRoutes() != routes) ++leftUp;
        expectRecovered(base, spec);
        if (HasFatalFailure()) return;
      }
    }
    EXPECT_GT(leftUp, 0u) << "no crash point left a barrier up";
    std::printf("%s: K=%zu from %zu, %zu crash points, %zu left a barrier up, %zu adapters\n",
                mode.c_str(), calls.size(), from, points, leftUp, adaptersLeft);
  }
  // A mode that starts with the bring-up: its calls from the first one
  // the bring-up alone does not make (the monitor's stop only writes a log
  // line), which must be firstCall.
  void sweepAfterBringUp(const std::string& mode, const std::string& firstCall, bool every) {
    if (bringUp.empty()) traceBringUp();
    if (HasFatalFailure()) return;
    auto calls = tracedCalls(mode);
    expectRecovered(base, mode + " dry run");
    auto from = static_cast<size_t>(
        std::mismatch(bringUp.begin(), bringUp.end(), calls.begin(), calls.end()).second -
        calls.begin());
    ASSERT_LT(from, calls.size()) << mode;
    ASSERT_EQ(calls[from].substr(0, calls[from].find(':')), firstCall)
        << mode << " after the bring-up:\n"
        << ::testing::PrintToString(bringUp) << "\n"
        << ::testing::PrintToString(calls);
    sweepFrom(mode, calls, from, every);
  }

  // Every call of a mode, or its first, middle and last.
  void sweepMode(const std::string& mode, bool every) {
    auto calls = tracedCalls(mode);
    expectRecovered(base, mode + " dry run");
    if (HasFatalFailure()) return;
    sweepFrom(mode, calls, 0, every);
  }

  // The world's extra gateway is the other program's until the monitor's
  // delete has taken it: a recovery after an earlier kill rightly leaves it,
  // and it is removed, as that program would, before the host is compared.
  // Once deleted, it must not come back.
  void sweepWidening(const widening& w, bool every) {
    if (w.worldRoute) {
      const std::string hop = w.worldRoute;
      const char* family = hop.find(':') == std::string::npos ? "-4" : "-6";
      auto compare = beforeCompare;
      beforeCompare = [this, compare, hop, family](const std::string& after) {
        const bool deleted =
            (after.rfind("DeleteIpForwardEntry2:", 0) == 0 && after.ends_with(":after")) ||
            after.ends_with("dry run");
        if (!deleted && defaultRoutes().find("via " + hop + " ") != std::string::npos) {
          auto r = tessaline::testbed::runCommand(
              {"ip", "-n", topo->clientNamespace(), family, "route", "del", "default", "via", hop});
          EXPECT_TRUE(r) << r.error().message();
        }
        if (compare) compare(after);
      };
    }
    sweepAfterBringUp(w.mode, w.worldCall, every);
  }

  std::string routes;
  snap::Lines base;
  std::vector<std::string> bringUp;
  size_t adaptersLeft = 0;
  std::set<std::string> hostGuids;  // of the registry before any scenario
};

inline void PrintTo(const widening& w, std::ostream* os) {
  *os << w.mode;
}
inline const widening widenings[] = {
    {"monitor-ipv4", "CreateIpForwardEntry2"},
    {"monitor-gateway", "CreateIpForwardEntry2", "192.168.1.101"},
    {"monitor-gateway6", "CreateIpForwardEntry2", "2001:db8:1::65"},
    {"monitor-ipv6", "CreateIpForwardEntry2"},
    {"monitor-teredo", "SetIpInterfaceEntry"},
    {"monitor-dns", "SetInterfaceDnsSettings"},
};
inline std::string testName(const char* mode) {
  std::string name;
  for (const char* c = mode; *c; ++c)
    if (*c != '-') name += *c;
  return name;
}
inline std::string wideningName(const ::testing::TestParamInfo<widening>& i) {
  return testName(i.param.mode);
}
inline const char* const applicationModes[] = {"app-barrier-guard", "app-barrier-router",
                                               "app-killswitch", "app-monitor"};
inline std::string modeName(const ::testing::TestParamInfo<const char*>& i) {
  return testName(i.param);
}

}  // namespace leakcrash
