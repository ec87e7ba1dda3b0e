// The worker's own Wintun adapters: their names, the proofs that an adapter
// is one of them, and the clean-up of those an earlier worker left behind.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/win/windows_base.h"
#include "vpn/client/cmd/tessaline/common/luid.h"

namespace tessaline {

inline constexpr std::array<std::string_view, 4> managedDirectTunBaseNames = {
    "TessalineTunnel", "KorvestaneReality", "KorvestaneHysteria2", "KorvestaneApps"};

// Wintun describes an adapter as its tunnel type and " Tunnel": the AmneziaWG
// device asks for "WireGuard", the proxy engine's TUN inbound for this type.
inline constexpr std::string_view proxyEngineWintunTunnelType = "Tessaline";

// One entry of the system's interface list.
struct networkInterface {
  int index = 0;
  int mtu = 0;
  std::string name;
  std::vector<uint8_t> hardwareAddr;
  uint32_t flags = 0;
  static constexpr uint32_t flagUp = 1;
  bool up() const { return (flags & flagUp) != 0; }
};

struct managedDirectTunIdentity {
  std::string name;
  std::string alias;
  std::string description;
  interfaceLUID luid;
  interfaceLUID wintunLUID;
  uint32_t interfaceType = 0;
  win::GUID interfaceGUID{};
  win::GUID luidGUID{};
};

struct managedDirectTunLease {
  std::string name;
  interfaceLUID luid;
  bool up = false;
  std::string description;
  win::GUID interfaceGUID{};
  // Closes the adapter handle opened for the proof; never deletes the adapter.
  std::function<base::Error()> release;
};

struct managedDirectTunLeaseAnswer {
  bool owned = false;
  std::string reason;
  base::Error err;
};

struct proofResult {
  bool proven = false;
  std::string reason;
};

std::string nextDirectTunName(std::string_view base);
bool isManagedDirectTunName(std::string_view name);
bool isManagedDirectTunCleanupName(std::string_view name);
bool isManagedDirectTunDescription(std::string_view description);
proofResult validateManagedDirectTunStaticIdentity(const managedDirectTunIdentity& id);
proofResult validateManagedDirectTunIdentity(const managedDirectTunIdentity& id);

// An adapter opened through the Wintun binding for a proof.
struct openedWintunAdapter {
  interfaceLUID luid;
  std::function<base::Error()> close;
};

// The lookups a lease proof makes; the defaults ask Windows and Wintun.
struct managedDirectTunLeaseOps {
  std::function<base::Result<interfaceLUID>(int index)> indexToLUID;
  // Alias, description, type and interface GUID from the interface row.
  std::function<base::Result<managedDirectTunIdentity>(interfaceLUID luid)> interfaceRow;
  std::function<base::Result<win::GUID>(interfaceLUID luid)> luidToGUID;
  std::function<base::Error()> loadWintun;
  std::function<base::Result<openedWintunAdapter>(const std::string& name)> openAdapter;
};
managedDirectTunLeaseOps defaultManagedDirectTunLeaseOps();

managedDirectTunLeaseAnswer acquireManagedDirectTunLeaseWith(const networkInterface& iface,
                                                             const managedDirectTunLeaseOps& ops,
                                                             managedDirectTunLease& lease);
managedDirectTunLeaseAnswer acquireManagedDirectTunLease(const networkInterface& iface,
                                                         managedDirectTunLease& lease);

// Replaceable process-wide operations; the defaults bind the system.
using listNetworkInterfacesFn = std::function<base::Result<std::vector<networkInterface>>()>;
// (standard output and error together, error)
using runNetshDisableInterfaceFn = std::function<std::pair<std::string, base::Error>(
    const base::ContextPtr& ctx, const std::string& name)>;
extern listNetworkInterfacesFn listNetworkInterfaces;
extern runNetshDisableInterfaceFn runNetshDisableInterface;
// The LUID of an interface index, as the rows of listNetworkInterfaces name it.
base::Result<interfaceLUID> interfaceIndexToLUID(int index);

base::Error disableManagedDirectTunInterfaceContext(const base::ContextPtr& ctx,
                                                    const std::string& name);
bool managedNetworkInterfaceConfirmedAbsent(const std::string& name);

struct staleDirectTunCleanupOps {
  std::function<base::Result<std::vector<networkInterface>>()> listInterfaces;
  std::function<managedDirectTunLeaseAnswer(const networkInterface&, managedDirectTunLease&)>
      acquireLease;
  std::function<base::Error(interfaceLUID luid)> deconfigure;
  std::function<base::Error(interfaceLUID luid, int family)> clearDNS;
  std::function<base::Error(const base::ContextPtr&, const std::string& name)> disable;
};
staleDirectTunCleanupOps defaultStaleDirectTunCleanupOps();

base::Error cleanupStaleDirectTunInterfacesWith(const base::ContextPtr& ctx,
                                                const staleDirectTunCleanupOps& ops);
base::Error cleanupStaleDirectTunInterfacesContext(const base::ContextPtr& ctx);

}  // namespace tessaline
