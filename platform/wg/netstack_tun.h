// The device's TUN over a user-space network stack: the packets the stack
// sends are the ones the device seals, and what the device opens goes into
// the stack, so the stack's sockets dial through the tunnel.
#pragma once

#include <memory>

#include "platform/netstack/stack.h"
#include "platform/wg/tun.h"

namespace wg {

std::shared_ptr<Tun> netstackTun(std::shared_ptr<netstack::TunDevice> stack);

}  // namespace wg
