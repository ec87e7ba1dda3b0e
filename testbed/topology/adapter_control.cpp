// What happens to the physical adapters of a running topology: network
// changes' bookkeeping, cables pulled and plugged back, adapters that appear,
// DHCP name servers that change, and the hand-set name servers of the
// static-DNS variant.
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf16.h"
#include "platform/win/iphlpapi.h"
#include "platform/winsim/net_admin.h"
#include "platform/winsim/net_internal.h"
#include "testbed/topology/network_move.h"
#include "testbed/topology/router_advert.h"
#include "testbed/topology/topology.h"

namespace tessaline::testbed {
namespace {

base::Error setLinkUp(const std::string& name, bool up) {
  int index = static_cast<int>(::if_nametoindex(name.c_str()));
  if (index == 0) return base::errorf("link %s: %s", name, std::strerror(errno));
  if (int e = winsim::net::nlSetLinkUp(index, up))
    return base::errorf("set link %s %s: %s", name, up ? "up" : "down", std::strerror(e));
  return base::Error();
}

// Carrier reaches the other end of a veth at once, but the running flag
// follows the kernel's link watch a moment later.
base::Error waitCarrier(const std::string& name, bool running) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::vector<winsim::net::Link> links;
    if (int e = winsim::net::nlDumpLinks(links)) return base::errorf("links: %s", std::strerror(e));
    bool found = false;
    for (auto& l : links)
      if (l.name == name) {
        found = true;
        if (((l.flags & IFF_RUNNING) != 0) == running) return base::Error();
      }
    if (!found) return base::errorf("no link %s", name);
    if (std::chrono::steady_clock::now() > deadline)
      return base::errorf("link %s does not go %s", name, running ? "up" : "down");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

// The network the adapter is on as the host records it.
base::Error recordedNetwork(uint64_t luid, PhysicalNetwork& n) {
  winsim::net::View v;
  if (win::DWORD e = winsim::net::loadView(v)) return base::winError(e);
  const winsim::net::IfRecord* r = v.byLuid(luid);
  if (!r) return base::errorf("no interface %d", luid);
  n.networkGuid = r->networkGuid;
  n.dhcpDns4 = r->dhcpDns4;
  return base::Error();
}

// Waits until the kernel holds (or dropped) the default route that a router
// advertisement from `router` gave the link.
base::Error waitRaRoute(const std::string& name, const std::string& router, bool present) {
  auto gw = winsim::net::IpAddr::parse(router);
  if (!gw) return base::errorf("bad router address %q", router);
  int index = static_cast<int>(::if_nametoindex(name.c_str()));
  if (index == 0) return base::errorf("link %s: %s", name, std::strerror(errno));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::vector<winsim::net::Route> routes;
    if (int e = winsim::net::nlDumpRoutes(AF_INET6, routes))
      return base::errorf("routes: %s", std::strerror(e));
    bool found = false;
    for (auto& r : routes)
      if (r.dstLength == 0 && r.oif == index && r.protocol == RTPROT_RA && r.gateway == *gw)
        found = true;
    if (found == present) return base::Error();
    if (std::chrono::steady_clock::now() > deadline)
      return base::errorf("no router advertisement %s on %s", present ? "took effect" : "withdrew",
                          name);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

base::Result<NetworkCycle*> Topology::cycleOf(size_t index) {
  if (index >= adapters_.size()) return base::errorf("no adapter %d", static_cast<int>(index));
  if (cycles_.size() < adapters_.size()) cycles_.resize(adapters_.size());
  if (cycles_[index]) return cycles_[index].get();
  const PhysicalAdapter& a = adapters_[index];
  PhysicalNetwork first;
  first.address4 = a.address4;
  first.gateway4 = a.gateway4;
  first.prefix4 = a.prefix4;
  first.address6 = a.address6;
  first.gateway6 = a.gateway6;
  if (base::Error e = runOnThreadIn(client_, [&] { return recordedNetwork(a.luid, first); }))
    return e;
  auto cycle = makeCycle(index, first);
  if (!cycle) return cycle.error();
  if (!poolResolvers_) {
    if (base::Error e = answerPoolResolvers(isp_, dnsServerAddress())) return e;
    poolResolvers_ = true;
  }
  cycles_[index] = std::make_unique<NetworkCycle>(std::move(*cycle));
  return cycles_[index].get();
}

base::Result<PhysicalNetwork> Topology::currentNetwork(size_t index) {
  auto cycle = cycleOf(index);
  if (!cycle) return cycle.error();
  return (*cycle)->now();
}

base::Error Topology::setCarrier(size_t index, bool up) {
  if (index >= adapters_.size()) return base::errorf("no adapter %d", static_cast<int>(index));
  const PhysicalAdapter& a = adapters_[index];
  if (base::Error e = runOnThreadIn(isp_, [&] { return setLinkUp(a.ispPeer, up); })) return e;
  if (base::Error e = runOnThreadIn(client_, [&] { return waitCarrier(a.kernelName, up); }))
    return e;
  if (!up) return base::Error();
  // The ISP side lost its IPv6 addresses with the link; the router serves
  // the adapter's network again.
  auto now = currentNetwork(index);
  if (!now) return now.error();
  return runOnThreadIn(isp_, [&] { return readdressIspSide(a.ispPeer, nullptr, *now); });
}

base::Error Topology::unplugAdapter(size_t index) {
  if (base::Error e = setCarrier(index, false)) return base::wrap("unplug adapter", e);
  return base::Error();
}

base::Error Topology::plugAdapter(size_t index) {
  if (base::Error e = setCarrier(index, true)) return base::wrap("plug adapter", e);
  return base::Error();
}

base::Result<size_t> Topology::hotAddAdapter(const std::string& alias) {
  return hotAdd(alias, true, 25);
}

base::Result<size_t> Topology::hotAddVirtualAdapter(const std::string& alias,
                                                    uint32_t interfaceMetric) {
  return hotAdd(alias, false, interfaceMetric);
}

base::Result<size_t> Topology::hotAdd(const std::string& alias, bool trusted,
                                      uint32_t interfaceMetric) {
  size_t slot = adapters_.size();
  auto net = hotAddedNetwork(slot);
  if (!net) return base::wrap("hot-add adapter", net.error());
  PhysicalAdapter a;
  a.kernelName = base::sprintf("eth%d", static_cast<int>(slot));
  a.ispPeer = base::sprintf("cl%d", static_cast<int>(slot));
  a.alias = alias;
  a.address4 = net->address4;
  a.gateway4 = net->gateway4;
  a.prefix4 = net->prefix4;
  a.address6 = net->address6;
  a.gateway6 = net->gateway6;
  a.networkGuid = net->networkGuid;
  a.trusted = trusted;
  a.interfaceMetric = interfaceMetric;
  if (auto r = runCommand({"ip", "-n", client_, "link", "add", a.kernelName, "type", "veth", "peer",
                           "name", a.ispPeer, "netns", isp_});
      !r)
    return base::wrap("hot-add adapter", r.error());
  base::Error err = runOnThreadIn(isp_, [&]() -> base::Error {
    if (base::Error e = readdressIspSide(a.ispPeer, nullptr, *net)) return e;
    return setLinkUp(a.ispPeer, true);
  });
  if (!err)
    err = runOnThreadIn(client_, [&]() -> base::Error {
      if (base::Error e = setLinkUp(a.kernelName, true)) return e;
      if (base::Error e = waitCarrier(a.kernelName, true)) return e;
      winsim::netadmin::InterfaceSpec spec;
      spec.kernelName = a.kernelName;
      spec.alias = alias;
      spec.metric = a.interfaceMetric;
      spec.networkGuid = net->networkGuid;
      spec.dhcpDns4 = net->dhcpDns4;
      if (trusted) {
        spec.description = "Realtek USB GbE Family Controller";
        spec.hardware = true;
        spec.pnpInstanceId =
            base::sprintf("USB\\VID_0BDA&PID_8153\\00E04C68%04X", static_cast<int>(slot));
        spec.pnpService = "rtux64w10";
        spec.pnpClassGuid = "{4d36e972-e325-11ce-bfc1-08002be10318}";
      } else {
        spec.description = "Other VPN Virtual Adapter";
        spec.type = 53;
        spec.physicalMedium = 0;
      }
      auto luid = winsim::netadmin::registerInterface(spec);
      if (!luid) return luid.error();
      a.luid = *luid;
      auto guid = winsim::netadmin::guidOfLuid(a.luid);
      if (!guid) return guid.error();
      a.guid = *guid;
      return moveHostAdapter(a.luid, nullptr, *net);
    });
  if (err) {
    // The link goes again (its peer with it), so the slot can be tried anew.
    auto undo = runCommand({"ip", "-n", client_, "link", "del", a.kernelName});
    return base::wrap("hot-add adapter", undo ? err : base::join(err, undo.error()));
  }
  adapters_.push_back(a);
  cycles_.resize(adapters_.size());
  auto cycle = makeCycle(slot, *net);
  if (!cycle) return base::wrap("hot-add adapter", cycle.error());
  cycles_[slot] = std::make_unique<NetworkCycle>(std::move(*cycle));
  if (!poolResolvers_) {
    if (base::Error e = answerPoolResolvers(isp_, dnsServerAddress()))
      return base::wrap("hot-add adapter", e);
    poolResolvers_ = true;
  }
  return slot;
}

base::Error Topology::changeDhcpDns(size_t index, const std::vector<std::string>& servers4) {
  auto cycle = cycleOf(index);
  if (!cycle) return base::wrap("change DHCP name servers", cycle.error());
  uint64_t luid = adapters_[index].luid;
  if (base::Error e = runOnThreadIn(
          client_, [&] { return winsim::netadmin::setDhcpNameServers(luid, AF_INET, servers4); }))
    return base::wrap("change DHCP name servers", e);
  // The network keeps handing these out when the machine comes back to it.
  (*cycle)->networks[(*cycle)->current].dhcpDns4 = servers4;
  return base::Error();
}

std::vector<std::string> Topology::staticDnsServers() {
  return {"198.51.100.54", "198.51.100.55"};
}

base::Error Topology::finishVariant(const TopologyOptions& options) {
  if (options.variant != Variant::ethernetStaticDns) return base::Error();
  win::GUID guid{};
  if (!winsim::net::parseGuid(adapters_.at(0).guid, guid))
    return base::errorf("adapter GUID %q", adapters_.at(0).guid);
  auto wide = base::toUtf16(base::joinStrings(staticDnsServers(), ","));
  if (!wide) return wide.error();
  std::u16string servers = *wide;
  base::Error err = runOnThreadIn(client_, [&]() -> base::Error {
    win::DNS_INTERFACE_SETTINGS s{};
    s.Version = win::DNS_INTERFACE_SETTINGS_VERSION1;
    s.Flags = win::DNS_SETTING_NAMESERVER;
    s.NameServer = servers.data();
    if (win::DWORD e = win::SetInterfaceDnsSettings(guid, &s))
      return base::wrap("static name servers", base::winError(e));
    return base::Error();
  });
  if (err) return err;
  if (base::Error e = answerPoolResolvers(isp_, dnsServerAddress())) return e;
  poolResolvers_ = true;
  return base::Error();
}

}  // namespace tessaline::testbed

namespace tessaline::testbed {

std::string Topology::ipv6RouterAddress() {
  return "fe80::1";
}

base::Error Topology::advertiseIpv6Router(size_t index, uint16_t lifetime) {
  if (index >= adapters_.size()) return base::errorf("no adapter %d", static_cast<int>(index));
  const PhysicalAdapter& a = adapters_[index];
  // The learned route as Windows gives it: route metric 256 over the
  // interface metric (the kernel priority is their sum).
  std::string conf = "net.ipv6.conf." + a.kernelName + ".";
  for (const std::string& setting :
       {conf + "accept_ra=1", conf + "accept_ra_defrtr=1",
        conf + base::sprintf("ra_defrtr_metric=%d", static_cast<int>(256 + a.interfaceMetric))})
    if (auto r = runCommand({"ip", "netns", "exec", client_, "sysctl", "-q", "-w", setting}); !r)
      return base::wrap("advertise IPv6 router", r.error());
  RouterAdvertisement ra;
  ra.routerLifetime = lifetime;
  base::Error err = runOnThreadIn(isp_, [&]() -> base::Error {
    if (base::Error e = addIspAddress(a.ispPeer, ipv6RouterAddress(), 64)) return e;
    return sendRouterAdvertisement(a.ispPeer, ipv6RouterAddress(), ra);
  });
  if (!err)
    err = runOnThreadIn(
        client_, [&] { return waitRaRoute(a.kernelName, ipv6RouterAddress(), lifetime > 0); });
  return err ? base::wrap("advertise IPv6 router", err) : base::Error();
}

}  // namespace tessaline::testbed
