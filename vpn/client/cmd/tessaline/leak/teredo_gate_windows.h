// The Teredo default-route gate: the interface's DisableDefaultRoutes flag,
// closed and reopened only while the interface is provably the one recorded,
// every write proved by reading Windows again. Its durable ownership puts
// "barrier_acquired" on disk before the gate closes and withdraws it only
// after the gate was seen open.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/win/iphlpapi.h"
#include "vpn/client/cmd/tessaline/common/luid.h"
#include "vpn/client/cmd/tessaline/leak/leak_records.h"

namespace tessaline {

struct teredoDefaultRouteGateOps {
  std::function<base::Result<win::MIB_IF_ROW2>(interfaceLUID luid)> ifRow;  // GetIfEntry2
  // GetIpInterfaceEntry for IPv6.
  std::function<base::Result<win::MIB_IPINTERFACE_ROW>(interfaceLUID luid)> ipInterface;
  std::function<base::Error(win::MIB_IPINTERFACE_ROW& row)> setIPInterface;  // SetIpInterfaceEntry
  // ConvertInterfaceGuidToLuid; may be absent, then the recorded LUID stands.
  std::function<base::Result<interfaceLUID>(const win::GUID& iface)> luidFromGUID;
};

teredoDefaultRouteGateOps defaultTeredoDefaultRouteGateOps();

// Either slot may be absent. promote answers whether the record changed.
struct teredoBarrierDurabilityOps {
  std::function<base::Result<bool>(const defaultRouteV6& route)> promote;
  std::function<base::Error(const defaultRouteV6& route)> demote;
};
using teredoDurabilityFactory = std::function<teredoBarrierDurabilityOps(const defaultRouteV6&)>;

struct teredoGateObservation {
  defaultRouteV6 entry;  // with the LUID now bound to its interface GUID
  win::MIB_IPINTERFACE_ROW row{};
  bool gone = false;
};

struct teredoRouteResolution {
  defaultRouteV6 entry;
  bool found = false;
};

base::Result<teredoGateObservation> observeTeredoDefaultRouteGate(
    const teredoDefaultRouteGateOps& ops, const defaultRouteV6& entry);
base::Result<teredoRouteResolution> resolveTeredoRouteLUID(const teredoDefaultRouteGateOps& ops,
                                                           const defaultRouteV6& entry);
base::Result<bool> teredoRouteIdentityStillOwned(const teredoDefaultRouteGateOps& ops,
                                                 const defaultRouteV6& entry);

// True when this call closed the gate; false with no error when there is no
// gate to close (the interface went, or the gate closed without a promotion).
base::Result<bool> acquireTeredoDefaultRouteDurablyWith(
    const teredoDefaultRouteGateOps& ops, const teredoBarrierDurabilityOps& durability,
    const defaultRouteV6& entry);
base::Result<bool> acquireTeredoDefaultRouteWith(const teredoDefaultRouteGateOps& ops,
                                                 const defaultRouteV6& entry);
base::Error blockTeredoDefaultRouteWith(const teredoDefaultRouteGateOps& ops,
                                        const defaultRouteV6& entry);
// Compare-and-set: reopens only a closed gate of the same interface.
base::Error restoreTeredoDefaultRouteGateWith(const teredoDefaultRouteGateOps& ops,
                                              const defaultRouteV6& entry);
base::Error releaseTeredoBarrierPromotion(bool promoted, const base::Error& cause,
                                          const teredoBarrierDurabilityOps& durability,
                                          const defaultRouteV6& entry);

struct teredoRouteListUpdate {
  std::vector<defaultRouteV6> routes;  // flat
  bool changed = false;
};
struct teredoLeakStateUpdate {
  leakState state;
  bool changed = false;
};

teredoRouteListUpdate setTeredoBarrierAcquired(const std::vector<defaultRouteV6>& routes,
                                               bool acquired, const defaultRouteV6& entry);
teredoLeakStateUpdate leakStateWithTeredoBarrierAcquired(const leakState& state,
                                                         const defaultRouteV6& entry,
                                                         bool acquired);
teredoRouteListUpdate markAcquiredTeredoBarriers(const std::vector<defaultRouteV6>& routes,
                                                 const std::vector<defaultRouteV6>& durable);

// Writes a whole record.
using leakStateWriter = std::function<base::Error(const leakState& state)>;
// Promotion and demotion over the record the caller holds, changed in place
// only after the writer succeeded.
teredoDurabilityFactory teredoLeakStateDurability(std::shared_ptr<leakState> held,
                                                  leakStateWriter writer);

// The leak-state file's writer, persistLeakState(run folder, replace, state).
using persistLeakStateFn =
    std::function<base::Error(const std::string& runFolder, bool replace, const leakState& state)>;
// The writer the run-folder durability uses; until bound, every write fails
// closed.
persistLeakStateFn& teredoPersistLeakStateSlot();
// The durability of the scoped mutations: replace-mode writes of the run
// folder's leakstate.json through the slot above.
teredoDurabilityFactory teredoRunFolderDurability(std::shared_ptr<leakState> held,
                                                  std::string runFolder);

}  // namespace tessaline
