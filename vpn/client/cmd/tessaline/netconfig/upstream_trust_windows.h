// Whether a Windows interface is a trusted physical upstream: the only kind
// of interface through which routes are changed. Every decision carries a
// fixed reason word for the log and the errors.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/win/iphlpapi.h"
#include "vpn/client/cmd/tessaline/common/luid.h"

namespace tessaline {

inline constexpr std::string_view networkAdapterClassGUID =
    "{4d36e972-e325-11ce-bfc1-08002be10318}";
inline constexpr std::string_view hyperVManagementService = "VMSNPXYMP";
inline constexpr std::string_view radminVPNService = "RvNetMP60";

struct adapterPnPIdentity {
  std::string instanceID;
  std::string service;
  std::string classGUID;
};

// Reads the PnP identity of the adapter with the interface GUID.
using adapterIdentityReader = std::function<base::Result<adapterPnPIdentity>(const win::GUID&)>;

struct trustDecision {
  bool trusted = false;
  std::string reason;
};

struct defaultRouteInterfaceClass {
  bool trusted = false;
  bool managedPolicy = false;
  std::string reason;
};

enum ipv6RouteInterfaceKind : uint8_t {
  ipv6InterfaceUntrusted = 0,
  ipv6InterfaceTrustedUpstream = 1,
  ipv6InterfaceManagedPolicy = 2,
  ipv6InterfaceWindowsTeredo = 3,
};

struct ipv6RouteInterfaceClass {
  ipv6RouteInterfaceKind kind = ipv6InterfaceUntrusted;
  std::string reason;
};

bool hyperVManagementPnPInstance(std::string_view instanceID);
bool radminVPNPnPInstance(std::string_view instanceID);
// Registry, read only.
base::Result<adapterPnPIdentity> readNetworkAdapterPnPIdentity(const win::GUID& interfaceGUID);

// A missing row (nullptr) is a valid input everywhere.
trustDecision trustedPhysicalDefaultRouteInterface(const win::MIB_IF_ROW2* row);
trustDecision trustedHyperVManagementDefaultRouteInterface(const win::MIB_IF_ROW2* row,
                                                           const adapterIdentityReader& reader);
trustDecision trustedRadminVPNDefaultRouteInterface(const win::MIB_IF_ROW2* row,
                                                    const adapterIdentityReader& reader);
trustDecision trustedDefaultRouteUpstreamInterfaceWithIdentity(const win::MIB_IF_ROW2* row,
                                                               const adapterIdentityReader& reader);
trustDecision trustedDefaultRouteUpstreamInterface(const win::MIB_IF_ROW2* row);
bool trustedTeredoDefaultRouteInterface(const win::MIB_IF_ROW2* row);

defaultRouteInterfaceClass classifyDefaultRouteInterface(interfaceLUID luid,
                                                         interfaceLUID managedPolicyLUID,
                                                         const win::MIB_IF_ROW2* row);
ipv6RouteInterfaceClass classifyIPv6DefaultRouteInterface(interfaceLUID luid,
                                                          interfaceLUID managedPolicyLUID,
                                                          const win::MIB_IF_ROW2* row);

base::Error ambiguousDefaultRouteInterfaceError(std::string_view family, interfaceLUID luid,
                                                const win::MIB_IF_ROW2* row,
                                                std::string_view reason);

// A UTF-16 text field up to its first NUL, trimmed of white space.
std::string rowText(const win::WCHAR* field, size_t capacity);
std::string rowAlias(const win::MIB_IF_ROW2& row);
// The alias of the interface as the host names it now; the host's error when
// it knows no such interface.
base::Result<std::string> interfaceAliasOf(interfaceLUID luid);
std::string rowDescription(const win::MIB_IF_ROW2& row);

}  // namespace tessaline
