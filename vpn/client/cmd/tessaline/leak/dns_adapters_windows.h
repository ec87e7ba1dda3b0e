// The adapter enumeration the DNS barrier plans and verifies over: one entry
// per adapter with what the barrier decides by.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/ip_address.h"
#include "vpn/client/cmd/tessaline/common/luid.h"

namespace tessaline {

struct dnsAdapter {
  interfaceLUID luid;
  uint32_t ifType = 0;
  uint32_t operStatus = 0;
  std::string interfaceGUID;  // lower-case braced
  std::string networkGUID;    // normalizedNetworkGUID: empty for the all-zero GUID
  std::vector<base::ipAddress> servers;

  bool operator==(const dnsAdapter&) const = default;
};

// GetAdaptersAddresses over all families, in its order.
base::Result<std::vector<dnsAdapter>> enumerateDNSAdapters();

// Up, not software loopback, and not one of the caller's own adapters.
bool isOtherDNSAdapter(const dnsAdapter& a, const std::set<interfaceLUID>& excluded);

}  // namespace tessaline
