#include "platform/winsim/net_registry.h"

#include "base/format.h"
#include "base/strings.h"

namespace winsim::net::registry {
namespace {

constexpr const char* kNetClass =
    "SYSTEM\\CurrentControlSet\\Control\\Network\\{4d36e972-e325-11ce-bfc1-08002be10318}\\";

std::string tcpipKey(const IfRecord& rec, int family) {
  return base::sprintf("SYSTEM\\CurrentControlSet\\Services\\%s\\Parameters\\Interfaces\\%s",
                       family == AF_INET6 ? "Tcpip6" : "Tcpip", rec.guid);
}

constexpr int kNameServerFamilies[] = {AF_INET, AF_INET6};
constexpr const char* kNameServerValues[] = {"NameServer", "SearchList", "DhcpNameServer"};

}  // namespace

base::Error writeAdapter(const IfRecord& rec, const std::string& pnpInstanceId,
                         const std::string& service, const std::string& classGuid) {
  auto hklm = RegistryHive::localMachine;
  std::string conn = std::string(kNetClass) + rec.guid + "\\Connection";
  if (base::Error e = seedRegistryString(hklm, conn, "Name", rec.alias)) return e;
  if (!pnpInstanceId.empty()) {
    if (base::Error e = seedRegistryString(hklm, conn, "PnPInstanceId", pnpInstanceId)) return e;
    std::string enumKey = "SYSTEM\\CurrentControlSet\\Enum\\" + pnpInstanceId;
    if (!service.empty())
      if (base::Error e = seedRegistryString(hklm, enumKey, "Service", service)) return e;
    if (!classGuid.empty())
      if (base::Error e = seedRegistryString(hklm, enumKey, "ClassGUID", classGuid)) return e;
  }
  return writeNameServers(rec);
}

base::Error writeNameServers(const IfRecord& rec, std::string_view faultPoint) {
  auto hklm = RegistryHive::localMachine;
  auto write = [&](const std::string& key, const char* name,
                   const std::string& text) -> base::Error {
    if (!faultPoint.empty())
      if (win::DWORD f = faultHit(faultPoint)) return base::wrap(name, base::winError(f));
    if (base::Error e = seedRegistryString(hklm, key, name, text))
      return base::wrap(base::sprintf("write %s", name), e);
    return base::Error();
  };
  for (int family : kNameServerFamilies) {
    std::string key = tcpipKey(rec, family);
    const auto& statics = family == AF_INET6 ? rec.dns6 : rec.dns4;
    const auto& dhcp = family == AF_INET6 ? rec.dhcpDns6 : rec.dhcpDns4;
    const auto& search = family == AF_INET6 ? rec.search6 : rec.search4;
    if (base::Error e = write(key, "NameServer", base::joinStrings(statics, ","))) return e;
    if (base::Error e = write(key, "SearchList", search)) return e;
    if (base::Error e = write(key, "DhcpNameServer", base::joinStrings(dhcp, " "))) return e;
  }
  return base::Error();
}

base::Result<std::vector<NameServerValues>> saveNameServers(const IfRecord& rec) {
  std::vector<NameServerValues> out;
  for (int family : kNameServerFamilies) {
    std::string key = tcpipKey(rec, family);
    for (const char* name : kNameServerValues) {
      auto v = readRegistryValue(RegistryHive::localMachine, key, name);
      if (!v) return base::wrap(base::sprintf("read %s", name), v.error());
      out.push_back({key, name, *v});
    }
  }
  return out;
}

base::Error restoreNameServers(const std::vector<NameServerValues>& saved) {
  base::Error first;
  for (const auto& s : saved) {
    base::Error e = s.value ? seedRegistryValue(RegistryHive::localMachine, s.key, s.name, *s.value)
                            : removeRegistryValue(RegistryHive::localMachine, s.key, s.name);
    if (e && !first) first = base::wrap(base::sprintf("restore %s", s.name), e);
  }
  return first;
}

base::Error writeDhcpNameServers(const IfRecord& rec, int family) {
  const auto& dhcp = family == AF_INET6 ? rec.dhcpDns6 : rec.dhcpDns4;
  if (base::Error e = seedRegistryString(RegistryHive::localMachine, tcpipKey(rec, family),
                                         "DhcpNameServer", base::joinStrings(dhcp, " ")))
    return base::wrap("write DhcpNameServer", e);
  return base::Error();
}

std::optional<std::vector<std::string>> readNameServers(const IfRecord& rec, int family) {
  auto v = readRegistryValue(RegistryHive::localMachine, tcpipKey(rec, family), "NameServer");
  if (!v || !v->has_value()) return std::nullopt;
  std::string text = registryText(**v);
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    if (auto a = IpAddr::parse(cur); a && a->family == family) out.push_back(a->str());
    cur.clear();
  };
  for (char c : text) {
    if (c == ',' || c == ' ' || c == ';') {
      flush();
    } else {
      cur.push_back(c);
    }
  }
  flush();
  return out;
}

}  // namespace winsim::net::registry
