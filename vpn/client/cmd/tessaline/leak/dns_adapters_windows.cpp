/*
 * Reads the Windows adapter list into plain entries and tells which of them count as foreign to
 * the caller. Each entry copies its strings and addresses, so it stays valid after the system
 * buffer is released.
 */
#include "vpn/client/cmd/tessaline/leak/dns_adapters_windows.h"

#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "platform/win/iphlpapi.h"
#include "vpn/client/cmd/tessaline/netconfig/leak_network_identity.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"

namespace tessaline {
namespace {

dnsAdapter entryOf(const win::IP_ADAPTER_ADDRESSES& a) {
  dnsAdapter out;
  out.luid = interfaceLUID(a.Luid);
  out.ifType = a.IfType;
  out.operStatus = static_cast<uint32_t>(a.OperStatus);
  // Lower case lets GUIDs be compared as plain strings; a null name leaves the field empty.
  if (a.AdapterName) out.interfaceGUID = base::toLowerASCII(a.AdapterName);
  out.networkGUID = normalizedNetworkGUID(a.NetworkGuid);
  for (auto* d = a.FirstDnsServerAddress; d; d = d->Next) {
    base::ipAddress addr = addressFromSocketAddress(d->Address);
    // Addresses that do not convert are dropped, so an adapter may show fewer servers than Windows
    // lists.
    if (addr.isValid()) out.servers.push_back(addr);
  }
  return out;
}

}  // namespace

base::Result<std::vector<dnsAdapter>> enumerateDNSAdapters() {
  // GAA_FLAG_SKIP_DNS_SERVER must stay out, or the server lists would come back empty.
  auto buf = adapterAddresses(win::GAA_FLAG_SKIP_ANYCAST | win::GAA_FLAG_SKIP_MULTICAST);
  if (!buf) return base::errorf("GetAdaptersAddresses: %w", buf.error());
  std::vector<dnsAdapter> out;
  for (auto* a = firstAdapter(*buf); a; a = a->Next) out.push_back(entryOf(*a));
  return out;
}

bool isOtherDNSAdapter(const dnsAdapter& a, const std::set<interfaceLUID>& excluded) {
  return a.operStatus == win::IfOperStatusUp && a.ifType != win::IF_TYPE_SOFTWARE_LOOPBACK &&
         !excluded.contains(a.luid);
}

}  // namespace tessaline
