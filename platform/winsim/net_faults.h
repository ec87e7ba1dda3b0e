// Fault injection for tests of code that drives the simulated host's
// network. Faults live in the host state, so they reach every process of the
// host (a child started in the test namespace included).
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "platform/win/windows_base.h"

namespace winsim::netfaults {

// The nth call from now (1 = the next one) of the named call
// ("CreateIpForwardEntry2", "GetIfEntry2", "SetInterfaceDnsSettings",
// "DnsFlushResolverCache", "MoveFileExW", ...) fails with code; with times > 1 the calls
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

base::Error clearAll();

}  // namespace winsim::netfaults
