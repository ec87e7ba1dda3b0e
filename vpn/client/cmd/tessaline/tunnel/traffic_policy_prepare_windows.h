// A candidate's traffic policy, normalised once for every bring-up way and
// for the scoped transition guard.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip_address.h"
#include "vpn/client/cmd/tessaline/common/worker_config.h"

namespace tessaline {

struct trafficPolicy {
  std::string mode;
  // Always empty: a domain is never stood for by an address that a CDN may
  // share, so nothing is routed around the tunnel by address.
  std::vector<base::ipPrefix> bypassPrefixes;
  std::vector<std::string> domains;
  std::vector<std::string> applications;

  bool hasRules() const { return !domains.empty() || !applications.empty(); }
};

// Reads the record, changes nothing in it.
base::Result<trafficPolicy> prepareTrafficPolicy(const workerConfig& cfg);

}  // namespace tessaline
