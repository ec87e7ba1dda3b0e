#include "vpn/client/cmd/tessaline/netconfig/upstream_trust_windows.h"

#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "base/utf16.h"
#include "vpn/client/cmd/tessaline/diag/diagnostic_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/leak_network_identity.h"
#include "vpn/client/cmd/tessaline/netconfig/netconfig_windows.h"
#include "vpn/client/cmd/tessaline/netconfig/registry_values_windows.h"

namespace tessaline {

namespace {

std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// ROOT\<middle>\dddd after trimming and upper-casing.
bool rootInstanceOfForm(std::string_view id, std::string_view middle) {
  std::string s = upperASCII(base::trimSpace(id));
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t bs = s.find('\\', start);
    parts.push_back(s.substr(start, bs == std::string::npos ? std::string::npos : bs - start));
    if (bs == std::string::npos) break;
    start = bs + 1;
  }
  if (parts.size() != 3 || parts[0] != "ROOT" || parts[1] != middle || parts[2].size() != 4)
    return false;
  for (char c : parts[2])
    if (c < '0' || c > '9') return false;
  return true;
}

bool hardwareFlag(const win::MIB_IF_ROW2& r) {
  return r.InterfaceAndOperStatusFlags.HardwareInterface != 0;
}
bool filterFlag(const win::MIB_IF_ROW2& r) {
  return r.InterfaceAndOperStatusFlags.FilterInterface != 0;
}
bool endpointFlag(const win::MIB_IF_ROW2& r) {
  return r.InterfaceAndOperStatusFlags.EndPointInterface != 0;
}

enum class exceptionKind { hyperV, radmin };

// The twin tests for the two proven non-hardware Ethernet adapters.
trustDecision exceptionTest(const win::MIB_IF_ROW2* row, const adapterIdentityReader& reader,
                            exceptionKind kind) {
  if (!row || row->Type != win::IF_TYPE_ETHERNET_CSMACD || row->TunnelType != 0 ||
      hardwareFlag(*row) || filterFlag(*row) || endpointFlag(*row))
    return {false, "not-radmin-vpn-ethernet-interface"};
  if (isZeroGUID(row->InterfaceGuid)) return {false, "interface-guid-unavailable"};
  if (!reader) return {false, "adapter-pnp-identity-unavailable"};
  auto id = reader(row->InterfaceGuid);
  if (!id) return {false, "adapter-pnp-identity-unavailable"};
  bool form = kind == exceptionKind::hyperV ? hyperVManagementPnPInstance(id->instanceID)
                                            : radminVPNPnPInstance(id->instanceID);
  if (!form) return {false, "not-radmin-vpn-device"};
  std::string_view service =
      kind == exceptionKind::hyperV ? hyperVManagementService : radminVPNService;
  if (!equalFoldASCII(base::trimSpace(id->service), service))
    return {false, "not-radmin-vpn-service"};
  if (!sameGUID(id->classGUID, networkAdapterClassGUID))
    return {false, "not-windows-network-adapter-class"};
  return {true,
          kind == exceptionKind::hyperV ? "hyper-v-management-interface" : "radmin-vpn-interface"};
}

}  // namespace

std::string rowText(const win::WCHAR* field, size_t capacity) {
  size_t n = 0;
  while (n < capacity && field[n] != 0) ++n;
  std::string s = base::fromUtf16(std::u16string_view(field, n));
  return std::string(base::trimSpace(s));
}

std::string rowAlias(const win::MIB_IF_ROW2& row) {
  return rowText(row.Alias, sizeof(row.Alias) / sizeof(row.Alias[0]));
}

base::Result<std::string> interfaceAliasOf(interfaceLUID luid) {
  auto row = ipHelper()->ifRow(luid);
  if (!row) return row.error();
  return rowAlias(*row);
}

std::string rowDescription(const win::MIB_IF_ROW2& row) {
  return rowText(row.Description, sizeof(row.Description) / sizeof(row.Description[0]));
}

bool hyperVManagementPnPInstance(std::string_view instanceID) {
  return rootInstanceOfForm(instanceID, "VMS_MP");
}

bool radminVPNPnPInstance(std::string_view instanceID) {
  return rootInstanceOfForm(instanceID, "NET");
}

base::Result<adapterPnPIdentity> readNetworkAdapterPnPIdentity(const win::GUID& interfaceGUID) {
  if (isZeroGUID(interfaceGUID)) return base::newError("interface GUID is unavailable");
  std::string connPath = "SYSTEM\\CurrentControlSet\\Control\\Network\\" +
                         std::string(networkAdapterClassGUID) + "\\" +
                         guidText(interfaceGUID, false) + "\\Connection";
  adapterPnPIdentity id;
  {
    auto key = openLocalMachineKeyForQuery(connPath);
    if (!key) return base::errorf("open adapter connection identity: %w", key.error());
    auto instance = key->readString("PnPInstanceId");
    base::Error closeErr = key->close();
    if (!instance) return base::errorf("read adapter PnP instance: %w", instance.error());
    if (closeErr) return base::errorf("close adapter connection identity: %w", closeErr);
    id.instanceID = std::string(base::trimSpace(*instance));
  }
  if (id.instanceID.empty()) return base::newError("adapter PnP instance is empty");
  auto key = openLocalMachineKeyForQuery("SYSTEM\\CurrentControlSet\\Enum\\" + id.instanceID);
  if (!key) return base::errorf("open adapter PnP identity: %w", key.error());
  auto service = key->readString("Service");
  auto cls = key->readString("ClassGUID");
  base::Error closeErr = key->close();
  if (!service) return base::errorf("read adapter PnP service: %w", service.error());
  if (!cls) return base::errorf("read adapter PnP class: %w", cls.error());
  if (closeErr) return base::errorf("close adapter PnP identity: %w", closeErr);
  id.service = std::string(base::trimSpace(*service));
  id.classGUID = std::string(base::trimSpace(*cls));
  return id;
}

trustDecision trustedPhysicalDefaultRouteInterface(const win::MIB_IF_ROW2* row) {
  if (!row) return {false, "interface-unavailable"};
  if (row->TunnelType != 0) return {false, "tunnel-interface"};
  if (filterFlag(*row)) return {false, "filter-interface"};
  if (endpointFlag(*row)) return {false, "endpoint-interface"};
  if (hardwareFlag(*row)) return {true, "hardware-interface"};
  return {false, "non-hardware-interface"};
}

trustDecision trustedHyperVManagementDefaultRouteInterface(const win::MIB_IF_ROW2* row,
                                                           const adapterIdentityReader& reader) {
  return exceptionTest(row, reader, exceptionKind::hyperV);
}

trustDecision trustedRadminVPNDefaultRouteInterface(const win::MIB_IF_ROW2* row,
                                                    const adapterIdentityReader& reader) {
  return exceptionTest(row, reader, exceptionKind::radmin);
}

trustDecision trustedDefaultRouteUpstreamInterfaceWithIdentity(
    const win::MIB_IF_ROW2* row, const adapterIdentityReader& reader) {
  trustDecision stage = trustedPhysicalDefaultRouteInterface(row);
  if (stage.reason != "non-hardware-interface") return stage;
  if (auto hv = trustedHyperVManagementDefaultRouteInterface(row, reader); hv.trusted) return hv;
  return trustedRadminVPNDefaultRouteInterface(row, reader);
}

trustDecision trustedDefaultRouteUpstreamInterface(const win::MIB_IF_ROW2* row) {
  return trustedDefaultRouteUpstreamInterfaceWithIdentity(row, readNetworkAdapterPnPIdentity);
}

bool trustedTeredoDefaultRouteInterface(const win::MIB_IF_ROW2* row) {
  return row && row->Type == win::IF_TYPE_TUNNEL && row->TunnelType == win::TUNNEL_TYPE_TEREDO &&
         !hardwareFlag(*row) && !filterFlag(*row) && !endpointFlag(*row) &&
         !isZeroGUID(row->InterfaceGuid);
}

defaultRouteInterfaceClass classifyDefaultRouteInterface(interfaceLUID luid,
                                                         interfaceLUID managedPolicyLUID,
                                                         const win::MIB_IF_ROW2* row) {
  if (!managedPolicyLUID.empty() && managedPolicyLUID == luid)
    return {false, true, "exact-managed-policy-luid"};
  trustDecision d = trustedDefaultRouteUpstreamInterface(row);
  return {d.trusted, false, d.reason};
}

ipv6RouteInterfaceClass classifyIPv6DefaultRouteInterface(interfaceLUID luid,
                                                          interfaceLUID managedPolicyLUID,
                                                          const win::MIB_IF_ROW2* row) {
  if (!managedPolicyLUID.empty() && managedPolicyLUID == luid)
    return {ipv6InterfaceManagedPolicy, "exact-managed-policy-luid"};
  if (trustedTeredoDefaultRouteInterface(row))
    return {ipv6InterfaceWindowsTeredo, "windows-teredo-interface"};
  trustDecision d = trustedDefaultRouteUpstreamInterface(row);
  return {d.trusted ? ipv6InterfaceTrustedUpstream : ipv6InterfaceUntrusted, d.reason};
}

base::Error ambiguousDefaultRouteInterfaceError(std::string_view family, interfaceLUID luid,
                                                const win::MIB_IF_ROW2* row,
                                                std::string_view reason) {
  std::string alias, description;
  if (row) {
    alias = rowAlias(*row);
    description = rowDescription(*row);
    auto id = readNetworkAdapterPnPIdentity(row->InterfaceGuid);
    if (!id) {
      diagnosticLogf(
          "unverified default-route interface identity unavailable; family=%s interface_luid=%v "
          "reason=%s error=%v",
          family, luid, reason, id.error());
    } else {
      diagnosticLogf(
          "unverified default-route interface identity; family=%s interface_luid=%v reason=%s "
          "pnp_instance=%q service=%q class_guid=%q",
          family, luid, reason, id->instanceID, id->service, id->classGUID);
    }
  }
  return base::newError(base::sprintf(
      "%s default route uses an unverified upstream interface %d (alias=%q description=%q "
      "reason=%s); refusing to change routes because leak protection cannot prove ownership",
      family, luid, alias, description, reason));
}

}  // namespace tessaline
