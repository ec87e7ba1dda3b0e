// Shared pieces of the simulated host's network layer: addresses, the
// rtnetlink calls, the namespace guard and the host's interface records.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "platform/win/iphlpapi.h"

namespace winsim::net {

// The host's state document of the network faults a test arranges: written by
// the fault calls, read where the host's calls meet them.
inline constexpr const char* kNetFaultsDoc = "net-faults";

// ---- Addresses ----

struct IpAddr {
  int family = 0;  // AF_INET or AF_INET6 (host values); 0 = unset
  std::array<uint8_t, 16> b{};

  static std::optional<IpAddr> parse(std::string_view text);
  static IpAddr v4(uint8_t a, uint8_t b1, uint8_t c, uint8_t d);
  std::string str() const;
  size_t size() const { return family == AF_INET ? 4 : family == AF_INET6 ? 16 : 0; }
  int bits() const { return static_cast<int>(size() * 8); }
  bool valid() const { return family == AF_INET || family == AF_INET6; }
  bool isZero() const;
  bool operator==(const IpAddr& o) const;
};

IpAddr masked(const IpAddr& a, int prefixLength);
// Windows socket address to address; AF_INET6 is accepted as 10 or 23.
bool fromSockaddr(const win::SOCKADDR_INET& sa, IpAddr& out);
void toSockaddr(const IpAddr& a, win::SOCKADDR_INET& sa);
// AF_INET, AF_INET6 (from 10 or 23), AF_UNSPEC, or -1 for anything else.
int normFamily(unsigned family);
// A host family as the Windows calls report it (IPv6 is 23).
win::ADDRESS_FAMILY winFamily(int family);

std::string guidString(const win::GUID& g);  // lower-case, braced
bool parseGuid(std::string_view text, win::GUID& out);
bool guidZero(const win::GUID& g);
std::string newGuidString();

// Errno from the kernel to the Windows code the IP Helper calls give.
win::DWORD errnoToWin(int err);

// ---- rtnetlink (in the calling thread's namespace) ----

struct Link {
  int index = 0;
  std::string name;
  unsigned flags = 0;  // IFF_*
  unsigned mtu = 0;
  unsigned short arphrd = 0;
  std::vector<uint8_t> mac;
  bool ipv6Disabled = false;  // disable_ipv6: the link has no IPv6 interface
};

struct Addr {
  int index = 0;
  IpAddr addr;
  int prefixLength = 0;
  unsigned flags = 0;  // IFA_F_*
  uint32_t validLifetime = 0xFFFFFFFF;
  uint32_t preferredLifetime = 0xFFFFFFFF;
};

struct Nexthop {
  IpAddr gateway;  // unset when on-link
  int oif = 0;
  uint8_t weight = 0;  // rtnh_hops: weight - 1
};

struct Route {
  IpAddr dst;  // family set also for a default route
  int dstLength = 0;
  IpAddr gateway;  // unset when on-link
  int oif = 0;
  uint32_t priority = 0;
  uint8_t protocol = 0;  // RTPROT_*
  uint8_t type = 1;      // RTN_UNICAST
  uint8_t scope = 0;
  uint32_t table = 254;
  IpAddr prefsrc;
  // Every nexthop of a multipath entry, empty for a single one. A dump gives
  // one Route per nexthop (gateway and oif set, hops the whole entry); a
  // Route with hops and no oif names the whole entry.
  std::vector<Nexthop> hops;
  // Seconds left of a learned route (a router advertisement's), 0 = none.
  uint32_t expires = 0;
};

// Each returns 0 or a positive errno.
int nlDumpLinks(std::vector<Link>& out);
int nlDumpAddrs(int family, std::vector<Addr>& out);
int nlDumpRoutes(int family, std::vector<Route>& out);  // main table, one per nexthop
int nlAddRoute(const Route& r);
int nlDelRoute(const Route& r);
// Removes one nexthop as dumped, leaving the entry's other nexthops in place
// at every moment, and proves it by re-reading.
int nlDelNexthop(const Route& hop);
// Moves one nexthop as dumped to another priority, added there before it
// leaves the old one, and proves it by re-reading.
int nlMoveNexthop(const Route& hop, uint32_t priority);
int nlAddAddr(const Addr& a);
int nlDelAddr(const Addr& a);
int nlSetLinkMtu(int index, unsigned mtu);
int nlSetLinkUp(int index, bool up);
int nlDelLink(int index);
int nlGetRoute(const IpAddr& dst, int oif, bool fibMatch, Route& out);
// 0 when the kernel holds a route to dst through the link of that index
// (the lookup GetBestRoute2 makes with an interface's LUID), else the Windows
// code it would give. Bound to a link, the kernel itself would take any
// destination as on-link; this asks the tables instead. No fault point: the
// host's sockets ask it, not the program.
win::DWORD routeThrough(int oif, const IpAddr& dst);

// Parsing of single rtnetlink messages, shared with the notification thread.
bool parseRouteMsg(const void* nlh, Route& out);
bool parseAddrMsg(const void* nlh, Addr& out);
bool parseLinkMsg(const void* nlh, Link& out);

// ---- Namespace guard ----

// Nil when the calling thread runs in a network namespace that a test or the
// testbed created and marked; an error naming the reason otherwise (always in
// the machine's initial namespace).
base::Error namespaceCheck();
// 0, or ERROR_ACCESS_DENIED with the reason written to standard error once.
win::DWORD guard();

// ---- Host interface records ----

struct IfRecord {
  uint64_t luid = 0;
  uint32_t ifindex = 0;  // kernel index, or a host-only index for virtual ones
  std::string kernelName;
  bool isVirtual = false;   // exists in host state only (a host-only Teredo)
  bool teredoLink = false;  // the Teredo interface on a kernel TUN link
  std::string guid;         // lower-case braced
  std::string alias;
  std::string description;
  uint32_t type = win::IF_TYPE_ETHERNET_CSMACD;
  uint32_t tunnelType = 0;
  uint32_t mediaType = win::NdisMedium802_3;
  uint32_t physicalMedium = win::NdisPhysicalMediumUnspecified;
  uint32_t accessType = win::NET_IF_ACCESS_BROADCAST;
  bool hardware = false, filter = false, endpoint = false;
  std::string networkGuid;  // lower-case braced; empty = none
  uint32_t metric4 = 25, metric6 = 25;
  bool autoMetric4 = true, autoMetric6 = true;
  uint32_t mtu6 = 0;  // 0: the link MTU
  bool disableDefaultRoutes6 = false;
  // IPv4 unbound from the adapter: no IPv4 interface, addresses or routes.
  bool ipv4Unbound = false;
  bool wintun = false;
  std::string wintunTunnelType;
  // Name servers: static (SetInterfaceDnsSettings / NameServer) and DHCP.
  std::vector<std::string> dns4, dns6, dhcpDns4, dhcpDns6;
  std::string search4, search6;
  // Virtual interfaces and the Teredo link.
  bool connected = true;
  uint32_t virtualMtu = 1280;
  std::string teredoNextHop;  // its ::/0 route while connected and DisableDefaultRoutes is clear
  uint32_t teredoRouteMetric = 0;
};

void to_json(nlohmann::json& j, const IfRecord& r);
void from_json(const nlohmann::json& j, IfRecord& r);

struct View {
  std::vector<Link> links;
  std::vector<IfRecord> ifs;
  nlohmann::json* doc = nullptr;  // the host document, during a change only

  const IfRecord* byLuid(uint64_t luid) const;
  const IfRecord* byIndex(uint32_t index) const;
  const IfRecord* byGuid(std::string_view guid) const;
  const IfRecord* byAlias(std::u16string_view alias) const;
  const Link* link(const IfRecord& r) const;  // null for virtual ones
};

// Reads the kernel links and the host records, registers links seen for the
// first time (as untrusted) and forgets records of links that are gone.
// Returns a Windows code (0, ERROR_ACCESS_DENIED, ...).
win::DWORD loadView(View& view);
// Changes the records under the host lock; the kernel links are re-read
// first, so that change sees the same view a reader would.
win::DWORD changeView(const std::function<win::DWORD(View&)>& change);

uint64_t makeLuid(uint32_t type, uint32_t index);
// A LUID not handed out before on this host (during a change).
uint64_t allocateLuid(View& v, uint32_t type);
bool isUp(const IfRecord& r, const View& v);  // operational status up

// Interface metric of a family, 0 when the interface has no row of it.
uint32_t interfaceMetric(const IfRecord& r, int family);
// The kernel priority of a route: route metric plus interface metric, saturating.
uint32_t kernelPriority(uint32_t routeMetric, const IfRecord& rec, int family);

// Adds or removes the kernel ::/0 of a Teredo link so that it exists exactly
// while the interface is connected and DisableDefaultRoutes is clear (and a
// next hop is known). A Windows code; 0 for any other record.
win::DWORD syncTeredoRoute(const IfRecord& rec, const View& v);

// Rows of the tables, shared by the calls and the notification thread.
struct HostRoute {
  Route route;
  const IfRecord* rec;
};
win::DWORD readRoutes(const View& v, int family, std::vector<HostRoute>& out);
void fillRouteRow(const Route& r, const IfRecord& rec, win::MIB_IPFORWARD_ROW2& row);
void fillIpInterfaceRow(const IfRecord& rec, const View& v, int family,
                        win::MIB_IPINTERFACE_ROW& row);
bool hasFamily(const IfRecord& rec, const View& v, int family);
void fillAddressRow(const Addr& a, const IfRecord& rec, win::MIB_UNICASTIPADDRESS_ROW& row);
uint32_t automaticMetric(const IfRecord& rec);

// Local change events for the notification thread (Teredo route, metrics).
enum class LocalEvent { routeAdded, routeDeleted, interfaceChanged, addressAdded, addressDeleted };
void postRouteEvent(LocalEvent kind, const win::MIB_IPFORWARD_ROW2& row);
void postInterfaceEvent(uint64_t luid, int family);

// Fault points: a Windows code to fail the call with, or 0.
win::DWORD faultHit(std::string_view op);
// A route deleted through the API that must come back: true when so.
bool routeShouldReappear(const Route& r, uint64_t luid);

// Keeps the host's netsh command in every program that uses the network calls.
void netshLinked();

// UTF-16 helpers.
void copyWide(win::WCHAR* dst, size_t capacity, std::string_view utf8);
std::u16string wide(std::string_view utf8);

}  // namespace winsim::net
