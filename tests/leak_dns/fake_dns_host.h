// A Windows of a few adapters for the DNS barrier's operation tables: each
// adapter's static and DHCP servers per family, whether Windows shows its
// IPv6 servers, its families and its network, with every write recorded.
// What Windows shows follows the host's rule: the static servers of a
// family when there are any, else the DHCP ones.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/ip_address.h"
#include "print_addresses.h"
#include "vpn/client/cmd/tessaline/leak/dns_barrier_restore_windows.h"
#include "vpn/client/cmd/tessaline/leak/dns_barrier_windows.h"
#include "vpn/client/cmd/tessaline/leak/interface_dns_registry_windows.h"

namespace leakdnstest {

using addrs = std::vector<base::ipAddress>;

inline addrs ips(std::initializer_list<const char*> texts) {
  addrs out;
  for (const char* t : texts) out.push_back(*base::ipAddress::parse(t));
  return out;
}

struct fakeAdapter {
  uint64_t luid = 0;
  uint32_t ifType = 6;      // ethernet
  uint32_t operStatus = 1;  // up
  std::string interfaceGUID, network;
  bool has4 = true, has6 = true;
  addrs static4, static6, dhcp4, dhcp6;
  bool hide6 = false;  // Windows leaves the IPv6 servers out of its list
  bool gone = false;
};

struct dnsWrite {
  uint64_t luid;
  uint16_t family;
  addrs servers;
  bool operator==(const dnsWrite&) const = default;
};

class fakeDNSHost {
 public:
  std::vector<fakeAdapter> adapters;
  std::vector<dnsWrite> writes;
  // Fails the write of (luid, family) with this error.
  std::map<std::pair<uint64_t, uint16_t>, base::Error> failWrite;
  // A write that reports success and changes nothing.
  bool writesTakeNoEffect = false;
  // Called before every network read; may change the world.
  std::function<void(fakeDNSHost&, int readNumber)> beforeNetworkRead;
  int networkReads = 0;
  base::Error networkReadError;

  fakeAdapter* find(uint64_t luid) {
    for (auto& a : adapters)
      if (a.luid == luid && !a.gone) return &a;
    return nullptr;
  }

  static addrs shown(const fakeAdapter& a) {
    addrs out = a.static4.empty() ? a.dhcp4 : a.static4;
    if (!a.hide6) {
      const addrs& six = a.static6.empty() ? a.dhcp6 : a.static6;
      out.insert(out.end(), six.begin(), six.end());
    }
    return out;
  }

  base::Result<addrs> servers(uint64_t luid) {
    if (auto* a = find(luid)) return shown(*a);
    return base::winError(1168);
  }

  base::Error write(uint64_t luid, uint16_t family, const addrs& list) {
    auto key = std::make_pair(luid, family);
    if (auto it = failWrite.find(key); it != failWrite.end()) return it->second;
    addrs kept;
    for (const auto& s : list)
      if (family == 2 ? s.is4() : (s.isValid() && !s.is4())) kept.push_back(s);
    writes.push_back({luid, family, kept});
    auto* a = find(luid);
    if (!a) return base::winError(2);
    if (!writesTakeNoEffect) (family == 2 ? a->static4 : a->static6) = kept;
    return {};
  }

  base::Result<tessaline::dnsNetworkObservation> network(uint64_t luid) {
    ++networkReads;
    if (beforeNetworkRead) beforeNetworkRead(*this, networkReads);
    if (networkReadError) return networkReadError;
    tessaline::dnsNetworkObservation o;
    auto* a = find(luid);
    if (!a) {
      o.gone = true;
      return o;
    }
    o.network = a->network;
    o.interfaceGUID = a->interfaceGUID;
    return o;
  }

  tessaline::dnsRestoreOps restoreOps(bool strict = false) {
    tessaline::dnsRestoreOps ops;
    ops.currentNetwork = [this](interfaceLUID l) { return network(l.value()); };
    ops.currentServers = [this](interfaceLUID l) { return servers(l.value()); };
    ops.staticServers = [this](interfaceLUID l, uint16_t f) -> base::Result<addrs> {
      auto* a = find(l.value());
      if (!a) return base::winError(2);
      return f == 2 ? a->static4 : a->static6;
    };
    ops.restoreFamily = [this](uint16_t f, bool automatic, const tessaline::interfaceDNS& r) {
      return write(r.luid.value(), f, automatic ? addrs{} : r.servers);
    };
    ops.strict = strict;
    return ops;
  }

  tessaline::dnsBarrierOps barrierOps() {
    tessaline::dnsBarrierOps ops;
    ops.adapters = [this]() -> base::Result<std::vector<tessaline::dnsAdapter>> {
      std::vector<tessaline::dnsAdapter> out;
      for (const auto& a : adapters) {
        if (a.gone) continue;
        out.push_back({a.luid, a.ifType, a.operStatus, a.interfaceGUID, a.network, shown(a)});
      }
      return out;
    };
    ops.currentServers = [this](interfaceLUID l) { return servers(l.value()); };
    ops.familyAvailable = [this](interfaceLUID l, bool v6) -> base::Result<bool> {
      auto* a = find(l.value());
      return a && (v6 ? a->has6 : a->has4);
    };
    ops.automatic = [this](interfaceLUID l, bool v6) -> base::Result<bool> {
      auto* a = find(l.value());
      if (!a) return true;
      return (v6 ? a->static6 : a->static4).empty();
    };
    ops.staticServers = restoreOps().staticServers;
    ops.setServers = [this](interfaceLUID l, uint16_t f, const addrs& s) {
      return write(l.value(), f, s);
    };
    ops.restore = [this](const std::vector<tessaline::interfaceDNS>& recs) {
      return tessaline::restoreOtherDNSCheckedWith(recs, restoreOps());
    };
    return ops;
  }
};

}  // namespace leakdnstest
