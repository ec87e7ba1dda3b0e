// One adapter's DNS settings as the barrier, the guard and the recovery see
// them: network identity, whether a family exists, the static and DHCP name
// servers of the Tcpip/Tcpip6 interface keys (read only), and the one writer
// of a family's name-server list.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/ip_address.h"
#include "vpn/client/cmd/tessaline/common/luid.h"

namespace tessaline {

inline constexpr uint16_t dnsFamilyIPv4 = 2;
inline constexpr uint16_t dnsFamilyIPv6 = 23;

// 127.0.0.2 and ::1, in this order: what the barrier writes and the
// reservation holds.
const std::vector<base::ipAddress>& failClosedDNSEndpoints();

// Both trimmed texts non-blank and equal ignoring case.
bool sameDNSNetworkIdentity(std::string_view a, std::string_view b);

// Whether the adapter has an IP interface of the family; a missing
// interface is "no" without an error.
base::Result<bool> interfaceDNSFamilyAvailable(interfaceLUID luid, bool ipv6);

// A string value of the adapter's Tcpip (or Tcpip6) interface key, trimmed;
// a missing key or value is the empty text.
base::Result<std::string> interfaceDNSRegistryString(interfaceLUID luid, bool ipv6,
                                                     std::string_view valueName);

base::Result<std::vector<base::ipAddress>> parseInterfaceDNSRegistryServers(std::string_view text);
// The static servers of family 2 or 23; other families are refused with 1233.
base::Result<std::vector<base::ipAddress>> interfaceDNSStaticServers(interfaceLUID luid,
                                                                     uint16_t family);
// True when the family's NameServer value is blank.
base::Result<bool> interfaceDNSAutomatic(interfaceLUID luid, bool ipv6);

std::vector<base::ipAddress> parseInterfaceDHCPIPv4DNS(std::string_view text);
base::Result<std::vector<base::ipAddress>> interfaceDHCPIPv4DNS(interfaceLUID luid);

// The settings record of SetInterfaceDnsSettings as this program fills it:
// version 1, the name-server flag (with the IPv6 flag for family 23), the
// family's servers joined by ",". Every other field stays zero.
struct dnsInterfaceSettings {
  uint32_t version = 0;
  uint64_t flags = 0;
  std::u16string nameServer;

  bool operator==(const dnsInterfaceSettings&) const = default;
};
base::Result<dnsInterfaceSettings> dnsInterfaceSettingsForServers(
    uint16_t family, const std::vector<base::ipAddress>& servers);
// Replaces the name servers of one family only; addresses of the other
// family are dropped, an empty list returns the family to automatic.
base::Error setInterfaceDNSServers(interfaceLUID luid, uint16_t family,
                                   const std::vector<base::ipAddress>& servers);

}  // namespace tessaline
