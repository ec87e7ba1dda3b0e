// Fault injection for tests of code that drives the simulated host's
// network. Faults live in the host state, so they reach every process of the
// host (a child started in the test namespace included).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "platform/win/windows_base.h"

namespace winsim::netfaults {

// The nth call from now (1 = the next one) of the named call
// ("CreateIpForwardEntry2", "GetIfEntry2", "SetInterfaceDnsSettings",
// "DnsFlushResolverCache", "MoveFileExW", "DeleteFileW", "RegCreateKeyExW",
// "RegSetValueExW", "RegDeleteValueW", ...) fails with code; with times > 1 the calls
// after it fail too, until times calls have failed.
base::Error failCall(const std::string& call, int nth, win::DWORD code, int times = 1);

// After DeleteIpForwardEntry2 removes this route (interface, destination
// prefix "a.b.c.d/n", next hop; "" or "0.0.0.0" for on-link), the host puts it
// back at once, as Windows re-creating it would. times < 0: every time.
base::Error reappearAfterDelete(uint64_t luid, const std::string& prefix,
                                const std::string& nextHop, int times = -1);

// The interface disappears and comes back under a new LUID with the same
// interface GUID (its routes and addresses stay with the kernel link).
base::Result<uint64_t> recreateInterfaceWithNewLuid(uint64_t luid);

// The network the interface is connected to changes: a new network GUID
// (or the given one).
base::Result<std::string> changeNetworkGuid(uint64_t luid, const std::string& guid = "");

// ---- Faults at the calls of crash_points.h (netsh included) ----
// call is one of the names listed there; nth counts that call host-wide from
// now, as failCall does. Several faults may fall due at one call.

// The nth call is held: for duration, or, when duration is zero, until
// releaseDelay(release) (or limit, a safety bound, runs out). A delay that
// honours the context ends when the caller's context ends, and the call then
// gives up (only netsh has a context); one that ignores it holds regardless,
// as a call stuck in the kernel would. A release stays in force (later delays
// of that name pass at once) until clearAll.
struct Delay {
  std::string call;
  int nth = 1;
  std::chrono::milliseconds duration{0};
  // Letters, digits, '-' and '_'; optional with a duration, where it only
  // names the delay for waitDelayEntered.
  std::string release;
  bool ignoreContext = false;
  std::chrono::milliseconds limit{std::chrono::seconds(60)};
};
base::Error delayCall(const Delay& delay);
base::Error releaseDelay(const std::string& release);
// Waits (up to limit) until a call has been held by the named delay; false
// when none was in time.
base::Result<bool> waitDelayEntered(const std::string& release, std::chrono::milliseconds limit);

// Something the world does just before or just after the nth call.
enum class WorldChange {
  recreateInterface,  // recreateInterfaceWithNewLuid
  changeNetwork,      // changeNetworkGuid
  removeInterface,    // the kernel link goes away
  readdRoute,         // the route prefix/nextHop with metric is put (back) on the interface
};
struct WorldAction {
  std::string call;
  int nth = 1;
  bool afterCall = false;
  WorldChange change = WorldChange::changeNetwork;
  uint64_t luid = 0;
  std::string prefix, nextHop;  // readdRoute
  uint32_t metric = 0;          // readdRoute: the route metric
};
base::Error worldActionAt(const WorldAction& action);

// SetIpInterfaceEntry at its nth call from now either takes effect and then
// fails with code, or reports success and changes nothing.
enum class EffectFault { failAfterEffect, succeedWithoutEffect };
base::Error setIpInterfaceEntryFault(EffectFault fault, int nth, win::DWORD code = 0);

// GetAdaptersAddresses leaves out the interface's name servers of one family
// (AF_INET, or AF_INET6 as 10 or 23) while the registry keeps them.
base::Error hideDnsServers(uint64_t luid, int family);

base::Error clearAll();

}  // namespace winsim::netfaults
