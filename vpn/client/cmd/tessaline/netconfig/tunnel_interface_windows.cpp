#include "vpn/client/cmd/tessaline/netconfig/tunnel_interface_windows.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf16.h"
#include "vpn/client/cmd/tessaline/netconfig/bypass_routes_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/leak_network_identity.h"
#include "vpn/client/cmd/tessaline/netconfig/registry_values_windows.h"

namespace tessaline {

namespace {

const char* const kTcpipInterfaces =
    "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Interfaces\\";

// Where Windows lacks SetInterfaceDnsSettings: the adapter's Tcpip key.
base::Error writeRegistryDNS(const win::GUID& guid, const std::string& servers) {
  auto key = openLocalMachineKeyForSetValue(kTcpipInterfaces + guidText(guid, true));
  if (!key) return base::errorf("opening interface registry key: %w", key.error());
  if (auto err = key->setString("NameServer", servers))
    return base::errorf("setting NameServer registry value: %w", err);
  if (auto err = key->setString("SearchList", ""))
    return base::errorf("setting SearchList registry value: %w", err);
  // The DNS client re-reads its parameters on its own on this host; reaching
  // the service is best effort by design, so nothing more is done here.
  return {};
}

base::Error setIPv4DNS(interfaceLUID luid, const std::vector<base::ipAddress>& dns) {
  std::string joined;
  for (const auto& a : dns) {
    base::ipAddress v = a.unmap();
    if (!v.is4()) continue;
    if (!joined.empty()) joined += ',';
    joined += v.String();
  }
  auto ops = ipHelper();
  auto guid = ops->luidToGUID(luid);
  if (!guid) return guid.error();
  auto wide = base::toUtf16(joined);
  if (!wide) return wide.error();
  base::Error err = ops->setInterfaceDnsSettings(*guid, false, *wide, u"");
  if (base::is(err, base::winError(win::ERROR_PROC_NOT_FOUND)))
    return writeRegistryDNS(*guid, joined);
  return err;
}

bool isIPv4DefaultPrefix(const base::ipPrefix& p) {
  return p.isValid() && p.addr().is4() && p.bits() == 0;
}

}  // namespace

bool containsIPv4DefaultRoute(const std::vector<base::ipPrefix>& routes) {
  for (const auto& r : routes)
    if (isIPv4DefaultPrefix(r)) return true;
  return false;
}

base::Error configureInterface(interfaceLUID luid, const base::ipPrefix& address,
                               const std::vector<base::ipAddress>& dns, uint32_t mtu,
                               const std::vector<base::ipPrefix>& routes) {
  return configureInterfaceBeside(luid, address, dns, mtu, routes, {});
}

base::Error configureInterfaceBeside(interfaceLUID luid, const base::ipPrefix& address,
                                     const std::vector<base::ipAddress>& dns, uint32_t mtu,
                                     const std::vector<base::ipPrefix>& routes,
                                     const std::vector<interfaceLUID>& sameSide) {
  auto ops = ipHelper();
  // An old address left behind would stay beside the new one.
  if (auto err = flushInterfaceAddressesChecked(luid, familyIPv4))
    return base::errorf("не удалось назначить адрес интерфейсу: %w", err);
  win::MIB_UNICASTIPADDRESS_ROW addr;
  win::InitializeUnicastIpAddressEntry(&addr);
  addr.InterfaceLuid = luid.net();
  addr.Address = sockaddrFromAddress(address.addr());
  addr.OnLinkPrefixLength = static_cast<win::UINT8>(address.isValid() ? address.bits() : 0);
  addr.DadState = win::IpDadStatePreferred;
  addr.ValidLifetime = win::INFINITE_LIFETIME;
  addr.PreferredLifetime = win::INFINITE_LIFETIME;
  if (auto err = ops->createUnicastAddress(addr))
    return base::errorf("не удалось назначить адрес интерфейсу: %w", err);

  auto ipif = ops->ipInterfaceRow(luid, familyIPv4);
  if (!ipif) return base::errorf("не удалось прочитать параметры VPN-интерфейса: %w", ipif.error());
  win::MIB_IPINTERFACE_ROW row = *ipif;
  row.NlMtu = mtu;
  const bool wholeMachine = containsIPv4DefaultRoute(routes);
  if (wholeMachine) {
    row.UseAutomaticMetric = 0;
    row.Metric = 0;
  }
  if (auto err = ops->setIpInterfaceRow(row))
    return base::errorf("не удалось установить MTU VPN-интерфейса: %w", err);

  if (!dns.empty()) {
    if (auto err = setIPv4DNS(luid, dns)) return base::errorf("не удалось задать DNS: %w", err);
  }

  for (const auto& r : routes) {
    ownedRoute added = addRouteIfMissing(luid, r, base::ipAddress::v4(0, 0, 0, 0), 0);
    if (added.err)
      return base::errorf("не удалось добавить маршрут %s через туннель: %w", r.String(),
                          added.err);
  }
  if (wholeMachine) return verifyTunnelOwnsIPv4Default(luid, sameSide);
  return {};
}

base::Result<ipv4DefaultWinners> readIPv4DefaultWinners(interfaceLUID luid,
                                                        const std::vector<interfaceLUID>& group) {
  auto ops = ipHelper();
  auto table = ops->forwardTable(familyIPv4);
  if (!table) return table.error();
  ipv4DefaultWinners w;
  for (const auto& row : *table) {
    if (row.Loopback || !isIPv4DefaultPrefix(prefixFromWin(row.DestinationPrefix))) continue;
    const interfaceLUID rowLUID(row.InterfaceLuid);
    auto ipif = ops->ipInterfaceRow(rowLUID, familyIPv4);
    if (!ipif || !ipif->Connected) continue;
    const uint64_t metric = uint64_t{row.Metric} + uint64_t{ipif->Metric};
    const bool mine = rowLUID == luid;
    if (mine) w.self = std::min(w.self, metric);
    if (mine || std::find(group.begin(), group.end(), rowLUID) != group.end()) {
      w.group = std::min(w.group, metric);
    } else if (metric < w.other) {
      w.other = metric;
      w.otherLUID = rowLUID;
    }
  }
  return w;
}

base::Error verifyTunnelOwnsIPv4Default(interfaceLUID luid,
                                        const std::vector<interfaceLUID>& sameSide) {
  auto w = readIPv4DefaultWinners(luid, sameSide);
  if (!w) return base::errorf("не удалось проверить приоритет VPN-маршрута: %w", w.error());
  if (w->self == ipv4DefaultWinners::none)
    return base::newError("после настройки VPN отсутствует его IPv4-маршрут по умолчанию");
  if (w->other != ipv4DefaultWinners::none && w->group >= w->other)
    return base::errorf(
        "VPN-маршрут не имеет строгого приоритета: метрика VPN %d, лучший другой маршрут %d",
        w->group, w->other);
  return {};
}

base::Error removeInterfaceEntries(std::string_view pluralLabel,
                                   const std::vector<interfaceCleanupCandidate>& candidates,
                                   const std::function<base::Result<int>()>& count) {
  std::vector<base::Error> errs;
  for (const auto& c : candidates) {
    base::Error err = c.remove ? c.remove() : base::Error();
    if (err && !base::is(err, base::winError(win::ERROR_NOT_FOUND)))
      errs.push_back(base::errorf("%s: %w", c.label, err));
  }
  auto left = count();
  if (!left) {
    errs.push_back(
        base::errorf("не удалось подтвердить очистку %s: %w", pluralLabel, left.error()));
  } else if (*left > 0) {
    errs.push_back(base::errorf("%w: после очистки осталось записей %s: %d",
                                errTunnelCleanupIncomplete, pluralLabel, *left));
  }
  return base::join(errs);
}

namespace {

// Deletes every row of the interface from a table, then re-reads the table to
// prove that none is left.
template <class ReadTable, class DeleteRow>
base::Error flushInterfaceRows(interfaceLUID luid, std::string_view rowLabel,
                               std::string_view pluralLabel, ReadTable read, DeleteRow remove) {
  auto table = read();
  if (!table) return table.error();
  std::vector<interfaceCleanupCandidate> candidates;
  for (size_t i = 0; i < table->size(); ++i) {
    const auto row = (*table)[i];
    if (interfaceLUID(row.InterfaceLuid) != luid) continue;
    candidates.push_back({base::sprintf("%s %d", rowLabel, static_cast<uint64_t>(i)),
                          [remove, row] { return remove(row); }});
  }
  return removeInterfaceEntries(pluralLabel, candidates, [read, luid]() -> base::Result<int> {
    auto again = read();
    if (!again) return again.error();
    int n = 0;
    for (const auto& row : *again)
      if (interfaceLUID(row.InterfaceLuid) == luid) ++n;
    return n;
  });
}

}  // namespace

base::Error flushInterfaceRoutesChecked(interfaceLUID luid, win::ADDRESS_FAMILY family) {
  auto ops = ipHelper();
  return flushInterfaceRows(
      luid, "маршрут", "маршрутов", [ops, family] { return ops->forwardTable(family); },
      [ops](const win::MIB_IPFORWARD_ROW2& row) { return ops->deleteForwardRow(row); });
}

base::Error flushInterfaceAddressesChecked(interfaceLUID luid, win::ADDRESS_FAMILY family) {
  auto ops = ipHelper();
  return flushInterfaceRows(
      luid, "адрес", "адресов", [ops, family] { return ops->unicastAddressTable(family); },
      [ops](const win::MIB_UNICASTIPADDRESS_ROW& row) { return ops->deleteUnicastAddress(row); });
}

base::Error deconfigureInterfaceChecked(interfaceLUID luid) {
  std::vector<base::Error> errs;
  if (auto err = flushInterfaceRoutesChecked(luid, familyIPv4))
    errs.push_back(base::errorf("очистка маршрутов VPN-интерфейса: %w", err));
  if (auto err = flushInterfaceAddressesChecked(luid, familyIPv4))
    errs.push_back(base::errorf("очистка адресов VPN-интерфейса: %w", err));
  return base::join(errs);
}

std::vector<base::ipAddress> parseDNS(std::string_view text) {
  std::vector<base::ipAddress> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    std::string_view item = base::trimSpace(text.substr(start, comma - start));
    if (!item.empty()) {
      if (auto a = base::ipAddress::parse(item)) out.push_back(*a);
    }
    start = comma + 1;
  }
  return out;
}

base::Error clearInterfaceDNS(interfaceLUID luid, int family) {
  auto ops = ipHelper();
  auto guid = ops->luidToGUID(luid);
  if (!guid) return base::errorf("clear DNS of interface %d: %w", luid, guid.error());
  if (auto err = ops->setInterfaceDnsSettings(*guid, isFamilyIPv6(static_cast<unsigned>(family)),
                                              u"", u""))
    return base::errorf("clear DNS of interface %d: %w", luid, err);
  return {};
}

}  // namespace tessaline
