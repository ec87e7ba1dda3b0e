#include "platform/winsim/net_admin.h"

#include "base/format.h"
#include "platform/winsim/net_internal.h"
#include "platform/winsim/net_registry.h"
#include "platform/winsim/state_store.h"

namespace winsim::netadmin {
namespace {

base::Error codeError(const char* what, win::DWORD code) {
  return base::wrap(what, base::winError(code));
}

bool normalGuid(const std::string& in, std::string& out) {
  if (in.empty()) {
    out = net::newGuidString();
    return true;
  }
  win::GUID g{};
  if (!net::parseGuid(in, g)) return false;
  out = net::guidString(g);
  return true;
}

}  // namespace

base::Result<uint64_t> registerInterface(const InterfaceSpec& spec) {
  std::string guid, networkGuid;
  if (!normalGuid(spec.guid, guid))
    return base::errorf("register interface: bad GUID %q", spec.guid);
  if (!normalGuid(spec.networkGuid, networkGuid))
    return base::errorf("register interface: bad network GUID %q", spec.networkGuid);
  uint64_t luid = 0;
  net::IfRecord saved;
  win::DWORD code = net::changeView([&](net::View& v) -> win::DWORD {
    for (auto& r : v.ifs) {
      if (r.isVirtual || r.kernelName != spec.kernelName) continue;
      if (r.type != spec.type) r.luid = net::allocateLuid(v, spec.type);
      r.alias = spec.alias.empty() ? spec.kernelName : spec.alias;
      r.description = spec.description;
      r.type = spec.type;
      r.tunnelType = spec.tunnelType;
      r.physicalMedium = spec.physicalMedium;
      r.mediaType = spec.mediaType;
      r.accessType = spec.type == 24 ? win::NET_IF_ACCESS_LOOPBACK : win::NET_IF_ACCESS_BROADCAST;
      r.hardware = spec.hardware;
      r.filter = spec.filter;
      r.endpoint = spec.endpoint;
      r.guid = guid;
      r.networkGuid = networkGuid;
      r.dhcpDns4 = spec.dhcpDns4;
      r.dhcpDns6 = spec.dhcpDns6;
      // Routes keep their own metric; the kernel priority follows below.
      luid = r.luid;
      saved = r;
      return 0;
    }
    return win::ERROR_NOT_FOUND;
  });
  if (code) return codeError("register interface", code);
  // The interface metric goes through the Windows call so routes follow it.
  for (int family : {AF_INET, AF_INET6}) {
    win::MIB_IPINTERFACE_ROW row{};
    row.Family = static_cast<win::ADDRESS_FAMILY>(family);
    row.InterfaceLuid.Value = luid;
    if (win::DWORD e = win::GetIpInterfaceEntry(&row)) return codeError("register interface", e);
    row.UseAutomaticMetric = win::FALSE;
    row.Metric = spec.metric;
    row.NlMtu = 0;
    if (win::DWORD e = win::SetIpInterfaceEntry(&row)) return codeError("register interface", e);
  }
  if (base::Error err = net::registry::writeAdapter(saved, spec.pnpInstanceId, spec.pnpService,
                                                    spec.pnpClassGuid))
    return base::wrap("register interface", err);
  return luid;
}

base::Error removeVirtualInterface(uint64_t luid) {
  win::DWORD code = net::changeView([&](net::View& v) -> win::DWORD {
    for (size_t i = 0; i < v.ifs.size(); ++i)
      if (v.ifs[i].luid == luid && v.ifs[i].isVirtual) {
        v.ifs.erase(v.ifs.begin() + static_cast<long>(i));
        return 0;
      }
    return win::ERROR_NOT_FOUND;
  });
  return code ? codeError("remove virtual interface", code) : base::Error();
}

base::Result<uint64_t> luidOfKernelName(const std::string& kernelName) {
  net::View v;
  if (win::DWORD e = net::loadView(v)) return codeError("LUID of link", e);
  for (auto& r : v.ifs)
    if (!r.isVirtual && r.kernelName == kernelName) return r.luid;
  return base::errorf("LUID of link: no link %q in this namespace", kernelName);
}

base::Result<std::string> guidOfLuid(uint64_t luid) {
  net::View v;
  if (win::DWORD e = net::loadView(v)) return codeError("GUID of interface", e);
  if (auto* r = v.byLuid(luid)) return r->guid;
  return base::errorf("GUID of interface: no interface %d", luid);
}

base::Error setDhcpNameServers(uint64_t luid, int family, const std::vector<std::string>& servers) {
  for (auto& s : servers)
    if (!net::IpAddr::parse(s)) return base::errorf("DHCP name servers: bad address %q", s);
  net::IfRecord saved;
  win::DWORD code = net::changeView([&](net::View& v) -> win::DWORD {
    for (auto& r : v.ifs)
      if (r.luid == luid) {
        (net::normFamily(static_cast<unsigned>(family)) == AF_INET6 ? r.dhcpDns6 : r.dhcpDns4) =
            servers;
        saved = r;
        return 0;
      }
    return win::ERROR_NOT_FOUND;
  });
  if (code) return codeError("DHCP name servers", code);
  return net::registry::writeNameServers(saved);
}

base::Error joinNetwork(uint64_t luid, const std::string& networkGuid,
                        const std::vector<std::string>& dhcpDns4) {
  std::string guid;
  if (networkGuid.empty() || !normalGuid(networkGuid, guid))
    return base::errorf("join network: bad network GUID %q", networkGuid);
  for (auto& s : dhcpDns4)
    if (auto a = net::IpAddr::parse(s); !a || a->family != AF_INET)
      return base::errorf("join network: bad DHCP name server %q", s);
  net::IfRecord saved;
  bool dnsChanged = false;
  win::DWORD code = net::changeView([&](net::View& v) -> win::DWORD {
    for (auto& r : v.ifs)
      if (r.luid == luid) {
        r.networkGuid = guid;
        dnsChanged = r.dhcpDns4 != dhcpDns4;
        r.dhcpDns4 = dhcpDns4;
        saved = r;
        return 0;
      }
    return win::ERROR_NOT_FOUND;
  });
  if (code) return codeError("join network", code);
  net::postInterfaceEvent(luid, AF_INET);
  if (!dnsChanged) return base::Error();
  if (base::Error e = net::registry::writeDhcpNameServers(saved, AF_INET))
    return base::wrap("join network", e);
  return base::Error();
}

base::Error markWintun(uint64_t luid, const std::string& tunnelType) {
  win::DWORD code = net::changeView([&](net::View& v) -> win::DWORD {
    for (auto& r : v.ifs)
      if (r.luid == luid) {
        r.wintun = true;
        r.wintunTunnelType = tunnelType;
        return 0;
      }
    return win::ERROR_NOT_FOUND;
  });
  return code ? codeError("mark Wintun adapter", code) : base::Error();
}

base::Result<int> dnsFlushCount() {
  auto doc = readState("net");
  if (!doc) return doc.error();
  return doc->value("dnsFlushes", 0);
}

}  // namespace winsim::netadmin
