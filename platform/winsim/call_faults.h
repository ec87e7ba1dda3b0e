// The host-state faults that the crash points run: what a call picks up when
// it starts and what waits for its end.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "platform/winsim/crash_points.h"
#include "platform/winsim/net_faults.h"

namespace winsim::crashpoint {

struct Armed {
  std::vector<netfaults::WorldAction> after;
  std::optional<netfaults::EffectFault> effect;
  win::DWORD effectCode = 0;
};

}  // namespace winsim::crashpoint

namespace winsim::callfaults {

// Takes the faults of call that fall due at this call: runs its delay and the
// world actions before it, and returns what is armed for its end (null when
// nothing). cancelled: a delay honouring ctx ended with ctx.
std::unique_ptr<crashpoint::Armed> start(std::string_view call, const base::ContextPtr& ctx,
                                         bool& cancelled);
void finish(const crashpoint::Armed& armed);

void runWorldAction(const netfaults::WorldAction& action);

}  // namespace winsim::callfaults

namespace winsim::net {

// GetAdaptersAddresses hides the interface's name servers of this family.
bool dnsServersHidden(uint64_t luid, int family);

}  // namespace winsim::net
