// The Teredo interface on a kernel TUN link: its default route is a real
// kernel route, kept in line with the host's connection state and the
// DisableDefaultRoutes flag, so an open gate carries packets.
#include <linux/rtnetlink.h>

#include <cerrno>
#include <vector>

#include "base/format.h"
#include "platform/winsim/net_admin.h"
#include "platform/winsim/net_internal.h"
#include "platform/winsim/net_registry.h"

namespace winsim::net {

win::DWORD syncTeredoRoute(const IfRecord& rec, const View& v) {
  if (!rec.teredoLink) return 0;
  std::vector<Route> routes;
  if (int e = nlDumpRoutes(AF_INET6, routes)) return errnoToWin(e);
  std::vector<Route> defaults;
  for (auto& r : routes)
    if (r.oif == static_cast<int>(rec.ifindex) && r.dstLength == 0) defaults.push_back(r);
  auto nextHop = IpAddr::parse(rec.teredoNextHop);
  bool want = isUp(rec, v) && !rec.disableDefaultRoutes6 && nextHop && nextHop->family == AF_INET6;
  if (!want) {
    for (auto& r : defaults)
      if (int e = nlDelNexthop(r); e && e != ESRCH) return errnoToWin(e);
    return 0;
  }
  if (!defaults.empty()) return 0;
  Route r;
  r.dst.family = AF_INET6;
  r.dstLength = 0;
  r.gateway = *nextHop;
  r.oif = static_cast<int>(rec.ifindex);
  r.priority = kernelPriority(rec.teredoRouteMetric, rec, AF_INET6);
  r.protocol = RTPROT_STATIC;
  int e = nlAddRoute(r);
  return e == EEXIST ? 0 : errnoToWin(e);
}

}  // namespace winsim::net

namespace winsim::netadmin {
namespace {

base::Error codeError(const char* what, win::DWORD code) {
  return base::wrap(what, base::winError(code));
}

// The identity texts of the record: lower-case braced, or empty when blank.
base::Error identityOf(const TeredoLinkSpec& spec, std::string& guid, std::string& network) {
  guid.clear();
  network.clear();
  if (spec.blankIdentity) return base::Error();
  win::GUID g{};
  if (spec.teredo.guid.empty()) {
    guid = net::newGuidString();
  } else if (net::parseGuid(spec.teredo.guid, g) && !net::guidZero(g)) {
    guid = net::guidString(g);
  } else {
    return base::errorf("bad GUID %q", spec.teredo.guid);
  }
  if (!net::parseGuid(spec.networkGuid, g) || net::guidZero(g))
    return base::errorf("bad network GUID %q", spec.networkGuid);
  network = net::guidString(g);
  return base::Error();
}

void makeTeredo(net::IfRecord& r, const TeredoLinkSpec& spec, const std::string& guid,
                const std::string& network) {
  const TeredoSpec& t = spec.teredo;
  r.teredoLink = true;
  r.type = win::IF_TYPE_TUNNEL;
  r.tunnelType = win::TUNNEL_TYPE_TEREDO;
  r.mediaType = win::NdisMediumIP;
  r.physicalMedium = win::NdisPhysicalMediumUnspecified;
  r.accessType = win::NET_IF_ACCESS_POINT_TO_MULTI_POINT;
  r.hardware = r.filter = r.endpoint = false;
  r.guid = guid;
  r.networkGuid = network;
  r.alias = t.alias;
  r.description = t.description;
  r.metric4 = r.metric6 = t.interfaceMetric;
  r.autoMetric4 = r.autoMetric6 = false;
  r.connected = t.connected;
  r.disableDefaultRoutes6 = t.disableDefaultRoutes;
  r.teredoNextHop = t.nextHop;
  r.teredoRouteMetric = t.routeMetric;
}

}  // namespace

base::Result<uint64_t> addTeredoLink(const TeredoLinkSpec& spec) {
  std::string guid, network;
  if (base::Error e = identityOf(spec, guid, network)) return base::wrap("add Teredo link", e);
  if (!spec.teredo.nextHop.empty()) {
    auto nh = net::IpAddr::parse(spec.teredo.nextHop);
    if (!nh || nh->family != AF_INET6)
      return base::errorf("add Teredo link: bad next hop %q", spec.teredo.nextHop);
  }
  uint64_t luid = 0;
  net::IfRecord saved;
  win::DWORD code = net::changeView([&](net::View& v) -> win::DWORD {
    for (auto& r : v.ifs) {
      if (r.isVirtual || r.kernelName != spec.kernelName) continue;
      if (r.type != win::IF_TYPE_TUNNEL) r.luid = net::allocateLuid(v, win::IF_TYPE_TUNNEL);
      makeTeredo(r, spec, guid, network);
      luid = r.luid;
      saved = r;
      return net::syncTeredoRoute(r, v);
    }
    return win::ERROR_NOT_FOUND;
  });
  if (code) return codeError("add Teredo link", code);
  // Like every interface, Teredo has its Tcpip and Tcpip6 keys from the start,
  // so a DNS setting written and cleared leaves the registry as it was.
  if (base::Error e = net::registry::writeNameServers(saved))
    return base::wrap("add Teredo link", e);
  net::postInterfaceEvent(luid, AF_INET6);
  return luid;
}

base::Error setTeredoConnected(uint64_t luid, bool connected) {
  win::DWORD code = net::changeView([&](net::View& v) -> win::DWORD {
    for (auto& r : v.ifs) {
      if (r.luid != luid) continue;
      if (!r.teredoLink) return win::ERROR_INVALID_PARAMETER;
      r.connected = connected;
      return net::syncTeredoRoute(r, v);
    }
    return win::ERROR_NOT_FOUND;
  });
  if (code) return codeError("connect Teredo", code);
  net::postInterfaceEvent(luid, AF_INET6);
  return base::Error();
}

}  // namespace winsim::netadmin
