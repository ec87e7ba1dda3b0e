/*
 * Reads an adapter's DNS servers from the registry and writes them through
 * SetInterfaceDnsSettings. The readers turn the adapter's LUID into a GUID, open that GUID's key
 * under the Tcpip or Tcpip6 service, and pass the text to a parser. The writer first builds a
 * plain settings record, then copies it into the Windows structure for the call. Parsing is strict
 * for static servers, where one bad entry fails the list, and lenient for DHCP servers, where it
 * is skipped.
 */
#include "vpn/client/cmd/tessaline/leak/interface_dns_registry_windows.h"

#include <cstring>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf16.h"
#include "platform/win/netioapi.h"
#include "vpn/client/cmd/tessaline/netconfig/leak_network_identity.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/registry_values_windows.h"

namespace tessaline {
namespace {

bool isDNSSeparator(char c) {
  return c == ' ' || c == ',' || c == ';' || c == '\t' || c == '\r' || c == '\n';
}

std::vector<std::string_view> splitDNSList(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isDNSSeparator(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !isDNSSeparator(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

base::Error familyRefused(uint16_t family) {
  if (family == dnsFamilyIPv4 || family == dnsFamilyIPv6) return {};
  return base::winError(win::ERROR_PROTOCOL_UNREACHABLE);
}

// Any family but 2 is taken as IPv6 here, so callers run familyRefused first.
bool inFamily(const base::ipAddress& a, uint16_t family) {
  if (!a.isValid()) return false;
  return family == dnsFamilyIPv4 ? a.is4() : !a.is4();
}

std::string interfaceKeyPath(const win::GUID& guid, bool ipv6) {
  return base::sprintf("SYSTEM\\CurrentControlSet\\Services\\%s\\Parameters\\Interfaces\\%s",
                       ipv6 ? "Tcpip6" : "Tcpip", guidText(guid, true));
}

bool isWinCode(const base::Error& err, uint32_t code) {
  return base::winErrorCode(err) == code;
}

}  // namespace

const std::vector<base::ipAddress>& failClosedDNSEndpoints() {
  static const std::vector<base::ipAddress> endpoints = {*base::ipAddress::parse("127.0.0.2"),
                                                         *base::ipAddress::parse("::1")};
  return endpoints;
}

bool sameDNSNetworkIdentity(std::string_view a, std::string_view b) {
  return sameProvenNetwork(a, b);
}

base::Result<bool> interfaceDNSFamilyAvailable(interfaceLUID luid, bool ipv6) {
  auto row = ipHelper()->ipInterfaceRow(luid, ipv6 ? familyIPv6 : familyIPv4);
  if (row.ok()) return true;
  // Only a missing interface means no; another failure stays an error, so that an adapter that
  // could not be read does not pass for one without the family.
  if (isScopedLeakMissingInterfaceError(row.error())) return false;
  return base::Result<bool>(false, row.error());
}

base::Result<std::string> interfaceDNSRegistryString(interfaceLUID luid, bool ipv6,
                                                     std::string_view valueName) {
  auto guid = ipHelper()->luidToGUID(luid);
  if (!guid.ok()) return guid.error();
  auto key = openLocalMachineKeyForQuery(interfaceKeyPath(*guid, ipv6));
  if (!key.ok()) {
    // An adapter without the key or the value simply has no such setting, which the list readers
    // below turn into an empty list. Other errors, such as denied access, are passed on.
    if (isWinCode(key.error(), win::ERROR_FILE_NOT_FOUND)) return std::string();
    return key.error();
  }
  auto text = key->readString(valueName);
  if (!text.ok()) {
    if (isWinCode(text.error(), win::ERROR_FILE_NOT_FOUND)) return std::string();
    return text.error();
  }
  return std::string(base::trimSpace(*text));
}

base::Result<std::vector<base::ipAddress>> parseInterfaceDNSRegistryServers(std::string_view text) {
  std::vector<base::ipAddress> out;
  for (std::string_view piece : splitDNSList(text)) {
    auto addr = base::ipAddress::parse(base::trimSpace(piece));
    if (!addr) {
      auto cause = base::errorf("ParseAddr(%q): unable to parse IP", base::trimSpace(piece));
      return base::errorf("invalid DNS NameServer registry address %q: %w", piece, cause);
    }
    out.push_back(addr->unmap());
  }
  return out;
}

base::Result<std::vector<base::ipAddress>> interfaceDNSStaticServers(interfaceLUID luid,
                                                                     uint16_t family) {
  if (auto e = familyRefused(family)) return e;
  auto text = interfaceDNSRegistryString(luid, family == dnsFamilyIPv6, "NameServer");
  if (!text.ok()) return text.error();
  auto servers = parseInterfaceDNSRegistryServers(*text);
  if (!servers.ok()) return servers.error();
  for (const auto& a : *servers) {
    // An address of the other family fails the read rather than being dropped: a shortened list
    // would pass for the adapter's real setting.
    if (!inFamily(a, family))
      return base::errorf("DNS NameServer registry family mismatch: family=%d address=%s", family,
                          a.String());
  }
  return servers;
}

base::Result<bool> interfaceDNSAutomatic(interfaceLUID luid, bool ipv6) {
  auto text = interfaceDNSRegistryString(luid, ipv6, "NameServer");
  if (!text.ok()) return text.error();
  return base::trimSpace(*text).empty();
}

std::vector<base::ipAddress> parseInterfaceDHCPIPv4DNS(std::string_view text) {
  static const base::ipPrefix multicast4 = *base::ipPrefix::parse("224.0.0.0/4");
  std::vector<base::ipAddress> out;
  for (std::string_view piece : splitDNSList(text)) {
    auto addr = base::ipAddress::parse(base::trimSpace(piece));
    if (!addr || !addr->is4() || addr->isUnspecified() || multicast4.contains(*addr)) continue;
    out.push_back(*addr);
  }
  return out;
}

base::Result<std::vector<base::ipAddress>> interfaceDHCPIPv4DNS(interfaceLUID luid) {
  auto text = interfaceDNSRegistryString(luid, false, "DhcpNameServer");
  if (!text.ok()) return text.error();
  return parseInterfaceDHCPIPv4DNS(*text);
}

base::Result<dnsInterfaceSettings> dnsInterfaceSettingsForServers(
    uint16_t family, const std::vector<base::ipAddress>& servers) {
  if (auto e = familyRefused(family)) return e;
  std::vector<std::string> kept;
  for (const auto& a : servers)
    if (inFamily(a, family)) kept.push_back(a.String());
  auto text = base::toUtf16(base::joinStrings(kept, ","));
  if (!text) return text.error();
  dnsInterfaceSettings s;
  s.version = win::DNS_INTERFACE_SETTINGS_VERSION1;
  s.flags = win::DNS_SETTING_NAMESERVER;
  if (family == dnsFamilyIPv6) s.flags |= win::DNS_SETTING_IPV6;
  s.nameServer = std::move(*text);
  return s;
}

base::Error setInterfaceDNSServers(interfaceLUID luid, uint16_t family,
                                   const std::vector<base::ipAddress>& servers) {
  auto settings = dnsInterfaceSettingsForServers(family, servers);
  if (!settings.ok()) return settings.error();
  auto guid = ipHelper()->luidToGUID(luid);
  if (!guid.ok()) return guid.error();
  // A writable local copy, as the structure takes a non-const pointer; it has to live until the
  // call below returns.
  std::u16string nameServer = settings->nameServer;
  win::DNS_INTERFACE_SETTINGS record;
  std::memset(&record, 0, sizeof record);
  record.Version = settings->version;
  record.Flags = settings->flags;
  record.NameServer = reinterpret_cast<win::PWSTR>(nameServer.data());
  if (auto rc = win::SetInterfaceDnsSettings(*guid, &record))
    return base::errorf("set DNS NameServer-only settings: %w", base::winError(rc));
  return {};
}

}  // namespace tessaline
