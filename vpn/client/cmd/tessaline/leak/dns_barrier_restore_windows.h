// Putting back the DNS servers the barrier replaced: a compare-and-set per
// adapter and family that writes only what is provably still this program's
// barrier, and leaves everything else as it is. The lenient form serves the
// running worker, the strict form the crash recovery.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip_address.h"
#include "vpn/client/cmd/tessaline/common/luid.h"
#include "vpn/client/cmd/tessaline/leak/dns_adapters_windows.h"
#include "vpn/client/cmd/tessaline/leak/leak_records.h"

namespace tessaline {

// What Windows says about an adapter right now.
struct dnsNetworkObservation {
  std::string network;        // identity text; blank for the all-zero GUID
  bool gone = false;          // the interface no longer exists
  std::string interfaceGUID;  // lower-case braced; blank when unknown
};

struct dnsRestoreOps {
  std::function<base::Result<dnsNetworkObservation>(interfaceLUID luid)> currentNetwork;
  std::function<base::Result<std::vector<base::ipAddress>>(interfaceLUID luid)> currentServers;
  // May be left empty: a hidden barrier is then never found.
  std::function<base::Result<std::vector<base::ipAddress>>(interfaceLUID luid, uint16_t family)>
      staticServers;
  std::function<base::Error(uint16_t family, bool automatic, const interfaceDNS& record)>
      restoreFamily;
  bool strict = false;
};
dnsRestoreOps defaultDNSRestoreOps();

// How a family's ownership is proven before it is written back: on the
// recorded network, or (after the network changed or is unknown) on the same
// adapter showing exactly the recorded barrier servers.
enum class dnsRestoreProof { sameNetwork, exactBarrierOnAdapter };

// Equal sets of the family's addresses, IPv4-mapped forms as IPv4.
bool sameDNSFamily(const std::vector<base::ipAddress>& a, const std::vector<base::ipAddress>& b,
                   bool ipv4);
bool dnsListHasIPv4(const std::vector<base::ipAddress>& servers);
bool dnsListHasIPv6(const std::vector<base::ipAddress>& servers);
std::vector<base::ipAddress> dnsWithoutOwnedServers(const std::vector<base::ipAddress>& servers,
                                                    const std::vector<base::ipAddress>& owned);
std::vector<base::ipAddress> blockedDNSServersForNetwork(const std::vector<interfaceDNS>& records,
                                                         interfaceLUID luid,
                                                         std::string_view network);

struct dnsExposureOps {
  std::function<base::Result<std::vector<dnsAdapter>>()> adapters;
  std::function<base::Result<std::vector<base::ipAddress>>(interfaceLUID luid)> currentServers;
};
base::Result<bool> otherDNSExposed(const std::set<interfaceLUID>& excluded,
                                   const std::vector<interfaceDNS>& records);
base::Result<bool> otherDNSExposedWith(const std::set<interfaceLUID>& excluded,
                                       const std::vector<interfaceDNS>& records,
                                       const dnsExposureOps& ops);

base::Result<dnsNetworkObservation> currentDNSNetwork(interfaceLUID luid);

base::Error restoreOtherDNSChecked(const std::vector<interfaceDNS>& records);
base::Error restoreOtherDNSCheckedWith(const std::vector<interfaceDNS>& records,
                                       const dnsRestoreOps& ops);
// The crash recovery's form: the default operations, strict.
base::Error restoreOtherDNSStrict(const std::vector<interfaceDNS>& records);

base::Result<bool> restoreOwnedDNSFamily(const std::string& presentNetwork,
                                         const std::vector<base::ipAddress>& presentServers,
                                         uint16_t family, bool automatic,
                                         const interfaceDNS& record, const dnsRestoreOps& ops,
                                         dnsRestoreProof proof = dnsRestoreProof::sameNetwork);
base::Error restoreDNSFamilyIfNetworkOwned(const std::string& presentNetwork, uint16_t family,
                                           bool automatic, const interfaceDNS& record,
                                           const dnsRestoreOps& ops,
                                           dnsRestoreProof proof = dnsRestoreProof::sameNetwork);
base::Error restoreDNSFamily(uint16_t family, bool automatic, const interfaceDNS& record);

}  // namespace tessaline
