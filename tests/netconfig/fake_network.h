// An in-memory Windows network behind the IP Helper operation table: routes,
// interface rows, IP-interface rows, unicast addresses and DNS servers, with
// hooks that make single calls fail or change the tables meanwhile.
#pragma once

#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"

namespace nctest {

using namespace tessaline;

// Meant for literals: the parse result is dereferenced without a check, so the text has to be a
// valid address.
inline base::ipAddress ip(const char* text) {
  return *base::ipAddress::parse(text);
}
inline base::ipPrefix pfx(const char* text) {
  return *base::ipPrefix::parse(text);
}

// Turns small numbers into distinct GUIDs: 1 gives {a0000001-beef-0c0d-0000-000000000001}. 0 gives
// the zero GUID, used for an interface or network that has none.
inline win::GUID guidN(uint32_t n) {
  win::GUID g{};
  if (n == 0) return g;
  g.Data1 = 0xA0000000u + n;
  g.Data2 = 0xBEEF;
  g.Data3 = 0x0C0D;
  g.Data4[7] = static_cast<uint8_t>(n);
  return g;
}

// The defaults describe a connected Ethernet adapter, so a test states just what differs. Two
// interfaces left at the defaults share interface GUID 1 and network GUID 1; give them different
// numbers when a lookup by GUID has to tell them apart.
struct ifSpec {
  uint32_t type = win::IF_TYPE_ETHERNET_CSMACD;
  uint32_t tunnelType = 0;
  bool hardware = true;
  bool filter = false;
  bool endpoint = false;
  uint32_t guid = 1;     // interface GUID number, 0 for none
  uint32_t network = 1;  // network GUID number, 0 for none
  std::u16string alias = u"Ethernet";
  std::u16string description = u"Test adapter";
  bool connected = true;
  uint32_t metric = 0;  // interface metric
  // If false, addInterface stores no IP-interface row: ipInterfaceRow then fails with
  // ERROR_NOT_FOUND while ifRow still answers.
  bool ipInterfaceReadable = true;
};

class fakeNetwork {
 public:
  // Tests may fill and read the tables directly; that bypasses the fault hook and leaves no entry
  // in calls.
  std::vector<win::MIB_IPFORWARD_ROW2> routes;
  std::map<uint64_t, win::MIB_IF_ROW2> ifRows;
  // One row per LUID, not per family: ipInterfaceRow returns it whichever family is asked for.
  std::map<uint64_t, win::MIB_IPINTERFACE_ROW> ipInterfaces;
  std::vector<win::MIB_UNICASTIPADDRESS_ROW> addresses;
  std::map<uint64_t, std::vector<base::ipAddress>> dnsServers;
  // Makes adapterDNSServers fail, which the fault hook cannot do because that operation does not
  // go through check.
  std::optional<base::Error> dnsLookupError;
  // (luid, ipv6) -> name servers last set
  std::map<std::pair<uint64_t, bool>, std::u16string> dnsSet;

  // Runs before every call with its name ("forwardTable", "deleteForwardEntry",
  // ...); an error makes the call fail with it.
  std::function<base::Error(const std::string& op)> fault;
  // Runs after a route was deleted.
  std::function<void(const win::MIB_IPFORWARD_ROW2&)> afterRouteDelete;
  // Operation names in call order, failed calls included, since check records the name before it
  // asks the fault hook.
  std::vector<std::string> calls;

  void addInterface(uint64_t luid, const ifSpec& s) {
    win::MIB_IF_ROW2 row;
    // Zeroing also supplies the terminating nulls, because the copies below bring over just the
    // characters, two bytes each. Alias and description therefore have to be shorter than their
    // arrays.
    std::memset(&row, 0, sizeof row);
    row.InterfaceLuid.Value = luid;
    row.InterfaceGuid = guidN(s.guid);
    row.NetworkGuid = guidN(s.network);
    std::memcpy(row.Alias, s.alias.data(), s.alias.size() * 2);
    std::memcpy(row.Description, s.description.data(), s.description.size() * 2);
    row.Type = s.type;
    row.TunnelType = static_cast<win::TUNNEL_TYPE>(s.tunnelType);
    row.InterfaceAndOperStatusFlags.HardwareInterface = s.hardware;
    row.InterfaceAndOperStatusFlags.FilterInterface = s.filter;
    row.InterfaceAndOperStatusFlags.EndPointInterface = s.endpoint;
    row.OperStatus = win::IfOperStatusUp;
    ifRows[luid] = row;
    if (s.ipInterfaceReadable) {
      win::MIB_IPINTERFACE_ROW ipif;
      std::memset(&ipif, 0, sizeof ipif);
      ipif.Family = win::AF_INET_WINDOWS;
      ipif.InterfaceLuid.Value = luid;
      ipif.Connected = s.connected;
      ipif.Metric = s.metric;
      ipif.UseAutomaticMetric = 1;
      ipif.NlMtu = 1500;
      ipInterfaces[luid] = ipif;
    }
  }

  // Writes straight to the table, without the duplicate check that createForwardEntry makes.
  void addRoute(uint64_t luid, const char* prefix, const char* nextHop, uint32_t metric,
                bool loopback = false) {
    win::MIB_IPFORWARD_ROW2 row = routeRow(luid, pfx(prefix), ip(nextHop), metric);
    row.Loopback = loopback;
    routes.push_back(row);
  }

  bool hasRoute(uint64_t luid, const char* prefix, const char* nextHop) const {
    return findRoute(luid, pfx(prefix), ip(nextHop)) >= 0;
  }

  int routesOn(uint64_t luid) const {
    int n = 0;
    for (const auto& r : routes)
      if (r.InterfaceLuid.Value == luid) ++n;
    return n;
  }

  int findRoute(uint64_t luid, const base::ipPrefix& prefix, const base::ipAddress& nextHop) const {
    for (size_t i = 0; i < routes.size(); ++i) {
      const auto& r = routes[i];
      if (r.InterfaceLuid.Value == luid && prefixFromWin(r.DestinationPrefix) == prefix.masked() &&
          addressFromSockaddr(r.NextHop) == nextHop)
        return static_cast<int>(i);
    }
    return -1;
  }

  // The lambdas capture this, so the network must stay where it is and outlive the returned
  // operations. Changes made to the tables later are seen through them.
  ipHelperOps ops() {
    ipHelperOps o;
    o.forwardTable =
        [this](win::ADDRESS_FAMILY family) -> base::Result<std::vector<win::MIB_IPFORWARD_ROW2>> {
      if (auto e = check("forwardTable")) return e;
      // The caller gets a copy, so its rows stay intact when routes are deleted while it walks
      // them.
      std::vector<win::MIB_IPFORWARD_ROW2> out;
      for (const auto& r : routes)
        if (r.DestinationPrefix.Prefix.si_family == family) out.push_back(r);
      return out;
    };
    // One body serves both delete operations; the separate names let a fault hit one and spare the
    // other.
    auto del = [this](const win::MIB_IPFORWARD_ROW2& key, const char* name) -> base::Error {
      if (auto e = check(name)) return e;
      int i = findRoute(key.InterfaceLuid.Value, prefixFromWin(key.DestinationPrefix),
                        addressFromSockaddr(key.NextHop));
      if (i < 0) return base::winError(win::ERROR_NOT_FOUND);
      // Copied before the erase destroys the element, because the hook receives the row after it
      // has left the table. The index is not used after that, so the hook may change the routes.
      win::MIB_IPFORWARD_ROW2 gone = routes[static_cast<size_t>(i)];
      routes.erase(routes.begin() + i);
      if (afterRouteDelete) afterRouteDelete(gone);
      return {};
    };
    o.deleteForwardEntry = [del](const win::MIB_IPFORWARD_ROW2& key) {
      return del(key, "deleteForwardEntry");
    };
    o.deleteForwardRow = [del](const win::MIB_IPFORWARD_ROW2& row) {
      return del(row, "deleteForwardRow");
    };
    o.createForwardEntry = [this](const win::MIB_IPFORWARD_ROW2& row) -> base::Error {
      if (auto e = check("createForwardEntry")) return e;
      // Uses the identity of findRoute, so a row that differs only in its metric counts as already
      // existing.
      if (findRoute(row.InterfaceLuid.Value, prefixFromWin(row.DestinationPrefix),
                    addressFromSockaddr(row.NextHop)) >= 0)
        return base::winError(win::ERROR_OBJECT_ALREADY_EXISTS);
      routes.push_back(row);
      return {};
    };
    o.ifRow = [this](interfaceLUID luid) -> base::Result<win::MIB_IF_ROW2> {
      if (auto e = check("ifRow")) return e;
      auto it = ifRows.find(luid.value());
      if (it == ifRows.end()) return base::winError(win::ERROR_FILE_NOT_FOUND);
      return it->second;
    };
    o.ipInterfaceRow = [this](interfaceLUID luid,
                              win::ADDRESS_FAMILY) -> base::Result<win::MIB_IPINTERFACE_ROW> {
      if (auto e = check("ipInterfaceRow")) return e;
      auto it = ipInterfaces.find(luid.value());
      if (it == ipInterfaces.end()) return base::winError(win::ERROR_NOT_FOUND);
      return it->second;
    };
    o.setIpInterfaceRow = [this](win::MIB_IPINTERFACE_ROW& row) -> base::Error {
      if (auto e = check("setIpInterfaceRow")) return e;
      auto it = ipInterfaces.find(row.InterfaceLuid.Value);
      if (it == ipInterfaces.end()) return base::winError(win::ERROR_NOT_FOUND);
      // The whole row is replaced, so callers have to pass a complete one, such as a row they read
      // and then modified.
      it->second = row;
      return {};
    };
    o.unicastAddressTable = [this](win::ADDRESS_FAMILY family)
        -> base::Result<std::vector<win::MIB_UNICASTIPADDRESS_ROW>> {
      if (auto e = check("unicastAddressTable")) return e;
      std::vector<win::MIB_UNICASTIPADDRESS_ROW> out;
      for (const auto& a : addresses)
        if (a.Address.si_family == family) out.push_back(a);
      return out;
    };
    o.createUnicastAddress = [this](const win::MIB_UNICASTIPADDRESS_ROW& row) -> base::Error {
      if (auto e = check("createUnicastAddress")) return e;
      // Appends without looking for duplicates, while a delete removes just the first match.
      addresses.push_back(row);
      return {};
    };
    o.deleteUnicastAddress = [this](const win::MIB_UNICASTIPADDRESS_ROW& row) -> base::Error {
      if (auto e = check("deleteUnicastAddress")) return e;
      for (size_t i = 0; i < addresses.size(); ++i) {
        // Interface and address decide; the prefix length is not compared. Returning right after
        // the erase keeps the loop from going on over shifted positions.
        if (addresses[i].InterfaceLuid.Value == row.InterfaceLuid.Value &&
            addressFromSockaddr(addresses[i].Address) == addressFromSockaddr(row.Address)) {
          addresses.erase(addresses.begin() + static_cast<long>(i));
          return {};
        }
      }
      return base::winError(win::ERROR_NOT_FOUND);
    };
    o.adapterDNSServers = [this](interfaceLUID luid) -> base::Result<std::vector<base::ipAddress>> {
      if (dnsLookupError) return *dnsLookupError;
      // An interface without an entry yields an empty list, not an error.
      return dnsServers[luid.value()];
    };
    o.luidToGUID = [this](interfaceLUID luid) -> base::Result<win::GUID> {
      if (auto e = check("luidToGUID")) return e;
      auto it = ifRows.find(luid.value());
      if (it == ifRows.end()) return base::winError(win::ERROR_FILE_NOT_FOUND);
      return it->second.InterfaceGuid;
    };
    o.guidToLUID = [this](const win::GUID& g) -> base::Result<interfaceLUID> {
      if (auto e = check("guidToLUID")) return e;
      // The map runs in ascending LUID order, so if several interfaces share a GUID, the lowest
      // LUID is returned.
      for (const auto& [luid, row] : ifRows)
        if (row.InterfaceGuid == g) return interfaceLUID(luid);
      return base::winError(win::ERROR_NOT_FOUND);
    };
    o.setInterfaceDnsSettings = [this](const win::GUID& g, bool ipv6, const std::u16string& servers,
                                       const std::u16string&) -> base::Error {
      if (auto e = check("setInterfaceDnsSettings")) return e;
      for (const auto& [luid, row] : ifRows)
        if (row.InterfaceGuid == g) {
          // Kept apart from dnsServers: setting servers does not change what adapterDNSServers
          // reports. A later call for the same interface and family overwrites the text.
          dnsSet[{luid, ipv6}] = servers;
          return {};
        }
      return base::winError(win::ERROR_NOT_FOUND);
    };
    return o;
  }

 private:
  // Operations call this before they touch a table, so an injected fault leaves the state
  // unchanged. A default Error means success.
  base::Error check(const std::string& name) {
    calls.push_back(name);
    if (fault) return fault(name);
    return {};
  }
};

// The fault hook that fails the nth call (1-based) of one operation.
inline std::function<base::Error(const std::string&)> failNth(std::string op, int n,
                                                              base::Error err) {
  // Held by shared pointer because std::function can be copied: the copies then advance one
  // counter. Calls of other operations do not count. With n = 2 the first call passes, the second
  // fails and the third passes again.
  auto count = std::make_shared<int>(0);
  return [op = std::move(op), n, err, count](const std::string& name) -> base::Error {
    if (name != op) return {};
    return ++*count == n ? err : base::Error();
  };
}

}  // namespace nctest
