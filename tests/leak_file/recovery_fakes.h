// Recovery operations that record what they were asked to restore.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/format.h"
#include "vpn/client/cmd/tessaline/leak/leak_recovery_windows.h"

namespace tessaline::testing {

struct recoveryFakes {
  std::map<uint64_t, dnsNetworkObservation> networks;  // absent LUID: read fails
  base::Error ipv4Fails, ipv6Fails, dnsFails, removeFails;
  std::vector<std::vector<defaultRoute>> ipv4Calls;
  std::vector<defaultRouteV6> ipv6Calls;
  std::vector<std::vector<interfaceDNS>> dnsCalls;
  int removes = 0;

  leakRecoveryOps ops() {
    leakRecoveryOps o;
    o.currentNetwork = [this](interfaceLUID luid) -> base::Result<dnsNetworkObservation> {
      auto it = networks.find(luid.value());
      if (it == networks.end()) return base::errorf("interface %d unreadable", luid);
      return it->second;
    };
    o.restoreIPv4 = [this](const std::vector<defaultRoute>& r) {
      ipv4Calls.push_back(r);
      return ipv4Fails;
    };
    o.restoreIPv6 = [this](const defaultRouteV6& r) {
      ipv6Calls.push_back(r);
      return ipv6Fails;
    };
    o.restoreDNS = [this](const std::vector<interfaceDNS>& d) {
      dnsCalls.push_back(d);
      return dnsFails;
    };
    o.remove = [this](const std::string& path) {
      ++removes;
      if (removeFails) return removeFails;
      return deleteFileForTest(path);
    };
    return o;
  }
  static base::Error deleteFileForTest(const std::string& path);
};

}  // namespace tessaline::testing
