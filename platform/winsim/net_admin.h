// The testbed's hand on the simulated host's network: annotating kernel
// links with what Windows knows of them, the host-only Teredo interface, and
// read-outs for tests. Every call runs only in a marked test namespace.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace winsim::netadmin {

struct InterfaceSpec {
  std::string kernelName;  // a link of the current namespace
  std::string alias;       // friendly name; empty keeps the kernel name
  std::string description;
  uint32_t type = 6;             // IF_TYPE_ETHERNET_CSMACD
  uint32_t tunnelType = 0;       // TUNNEL_TYPE_NONE
  uint32_t physicalMedium = 14;  // NdisPhysicalMedium802_3
  uint32_t mediaType = 0;        // NdisMedium802_3
  bool hardware = false, filter = false, endpoint = false;
  std::string guid;         // empty: a fresh one
  std::string networkGuid;  // empty: a fresh one
  uint32_t metric = 25;     // interface metric of both families
  std::vector<std::string> dhcpDns4, dhcpDns6;
  // PnP identity written to the adapter keys of the registry when set.
  std::string pnpInstanceId, pnpService, pnpClassGuid;
};

// Annotates a kernel link; returns its LUID. A link seen before keeps its
// LUID unless the type changes.
base::Result<uint64_t> registerInterface(const InterfaceSpec& spec);

struct TeredoSpec {
  std::string alias = "Teredo Tunneling Pseudo-Interface";
  std::string description = "Teredo Tunneling Pseudo-Interface";
  std::string guid;  // empty: a fresh one
  std::string nextHop = "fe80::8000:f227:bec9:1c2a";
  uint32_t routeMetric = 0;
  uint32_t interfaceMetric = 50;
  bool connected = true;
  bool disableDefaultRoutes = false;
};

// The network GUID this host gives a qualified Teredo interface: a fixed value
// of its own, the same on every run.
inline constexpr const char* kTeredoNetworkGuid = "{5e7a0d3c-9b1f-4c62-a8e4-3544f00d7e20}";

struct TeredoLinkSpec {
  std::string kernelName;  // a TUN link of the current namespace, up
  TeredoSpec teredo;
  std::string networkGuid = kTeredoNetworkGuid;
  // Neither interface nor network GUID (both read back all zero): an
  // interface the program must refuse to gate.
  bool blankIdentity = false;
};

// The Teredo interface on a kernel TUN link: its kernel ::/0 via the next hop
// exists exactly while it is connected and DisableDefaultRoutes is clear;
// every call that changes either changes the route in the same call.
base::Result<uint64_t> addTeredoLink(const TeredoLinkSpec& spec);
// Connects or disconnects it, as the host's Teredo client would.
base::Error setTeredoConnected(uint64_t luid, bool connected);
base::Error removeVirtualInterface(uint64_t luid);

// LUID of the record of a kernel link (registering it with defaults when new).
base::Result<uint64_t> luidOfKernelName(const std::string& kernelName);
base::Result<std::string> guidOfLuid(uint64_t luid);

// DHCP name servers (what GetAdaptersAddresses reports without static ones).
base::Error setDhcpNameServers(uint64_t luid, int family, const std::vector<std::string>& servers);

// Unbinds IPv4 from an adapter, as Windows' adapter properties do: its IPv4
// interface row goes, and its IPv4 addresses and routes leave the kernel;
// while unbound, none can be added through the host. Binding it again brings
// the row back without addresses or routes.
base::Error setIpv4Unbound(uint64_t luid, bool unbound);

// The interface joins another network, as Windows records it once the
// network is identified and its DHCP lease is in: the network GUID and the
// IPv4 DHCP name servers change together (one change notification).
base::Error joinNetwork(uint64_t luid, const std::string& networkGuid,
                        const std::vector<std::string>& dhcpDns4);

// Marks an interface as one the Wintun library of the host made.
base::Error markWintun(uint64_t luid, const std::string& tunnelType);

// Number of DnsFlushResolverCache calls that succeeded on this host.
base::Result<int> dnsFlushCount();

}  // namespace winsim::netadmin
