// What the Windows network configuration code shares: the physical route
// record, the unfinished-clean-up error, address conversions, and the table
// of IP Helper operations through which every route, address, interface and
// DNS change goes (the system's calls by default; tests put fakes in).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/ip_address.h"
#include "platform/win/iphlpapi.h"
#include "vpn/client/cmd/tessaline/common/luid.h"

namespace tessaline {

// Set-up undo or teardown left network state behind that is not proven gone.
extern const base::Error errTunnelCleanupIncomplete;

// One physical IPv4 route through a trusted upstream interface.
struct defaultRoute {
  interfaceLUID luid;
  base::ipAddress nextHop;   // invalid means no route
  uint32_t routeMetric = 0;  // the route's own metric, not the effective one
  std::string networkGUID;   // lower-case braced, empty for none

  bool operator==(const defaultRoute&) const = default;
};
void formatValue(std::string& out, const defaultRoute& r, const base::FormatSpec& spec);

// Address family constants as the host layer takes them.
inline constexpr win::ADDRESS_FAMILY familyIPv4 = win::AF_INET_WINDOWS;
inline constexpr win::ADDRESS_FAMILY familyIPv6 = win::AF_INET6_WINDOWS;
bool isFamilyIPv6(unsigned family);  // either spelling of IPv6

base::ipAddress addressFromSockaddr(const win::SOCKADDR_INET& sa);
win::SOCKADDR_INET sockaddrFromAddress(const base::ipAddress& a);
base::ipPrefix prefixFromWin(const win::IP_ADDRESS_PREFIX& p);
win::IP_ADDRESS_PREFIX prefixToWin(const base::ipPrefix& p);
// The address a SOCKET_ADDRESS points at, or the unset address.
base::ipAddress addressFromSocketAddress(const win::SOCKET_ADDRESS& sa);

// GetAdaptersAddresses with the given flags into a buffer grown as the host
// asks; empty when there are no adapters. Walk it with firstAdapter.
base::Result<std::vector<uint64_t>> adapterAddresses(win::ULONG flags);
inline win::PIP_ADAPTER_ADDRESSES firstAdapter(std::vector<uint64_t>& buf) {
  return buf.empty() ? nullptr : reinterpret_cast<win::PIP_ADAPTER_ADDRESSES>(buf.data());
}

// A Windows status code as an error value, or no error for 0.
base::Error winStatus(uint32_t code);

// ConvertInterfaceLuidToGuid as a result.
base::Result<win::GUID> interfaceGUIDOfLUID(interfaceLUID luid);

// The IP Helper calls the network code makes. Errors carry the Windows code.
struct ipHelperOps {
  std::function<base::Result<std::vector<win::MIB_IPFORWARD_ROW2>>(win::ADDRESS_FAMILY)>
      forwardTable;
  // GetIpForwardEntry2 followed by DeleteIpForwardEntry2 on the row found.
  std::function<base::Error(const win::MIB_IPFORWARD_ROW2& key)> deleteForwardEntry;
  // Deletes the row as read from the table, without a lookup.
  std::function<base::Error(const win::MIB_IPFORWARD_ROW2& row)> deleteForwardRow;
  std::function<base::Error(const win::MIB_IPFORWARD_ROW2&)> createForwardEntry;
  std::function<base::Result<win::MIB_IF_ROW2>(interfaceLUID luid)> ifRow;
  std::function<base::Result<win::MIB_IPINTERFACE_ROW>(interfaceLUID luid, win::ADDRESS_FAMILY)>
      ipInterfaceRow;
  std::function<base::Error(win::MIB_IPINTERFACE_ROW&)> setIpInterfaceRow;
  std::function<base::Result<std::vector<win::MIB_UNICASTIPADDRESS_ROW>>(win::ADDRESS_FAMILY)>
      unicastAddressTable;
  std::function<base::Error(const win::MIB_UNICASTIPADDRESS_ROW&)> createUnicastAddress;
  std::function<base::Error(const win::MIB_UNICASTIPADDRESS_ROW&)> deleteUnicastAddress;
  // The DNS servers Windows reports for the interface, all families.
  std::function<base::Result<std::vector<base::ipAddress>>(interfaceLUID luid)> adapterDNSServers;
  std::function<base::Result<win::GUID>(interfaceLUID luid)> luidToGUID;
  // ConvertInterfaceGuidToLuid.
  std::function<base::Result<interfaceLUID>(const win::GUID& iface)> guidToLUID;
  // SetInterfaceDnsSettings with the name server and search list flags.
  std::function<base::Error(const win::GUID& iface, bool ipv6, const std::u16string& servers,
                            const std::u16string& searchList)>
      setInterfaceDnsSettings;
};

ipHelperOps systemIPHelperOps();
// The table in force (the system's unless a test replaced it).
std::shared_ptr<const ipHelperOps> ipHelper();
// Puts another table in force for the scope's life.
class scopedIPHelperOps {
 public:
  explicit scopedIPHelperOps(ipHelperOps ops);
  ~scopedIPHelperOps();
  scopedIPHelperOps(const scopedIPHelperOps&) = delete;
  scopedIPHelperOps& operator=(const scopedIPHelperOps&) = delete;

 private:
  std::shared_ptr<const ipHelperOps> previous_;
};

// Route rows as the route code builds them (InitializeIpForwardEntry first).
win::MIB_IPFORWARD_ROW2 routeRow(interfaceLUID luid, const base::ipPrefix& prefix,
                                 const base::ipAddress& nextHop, uint32_t metric);

}  // namespace tessaline
