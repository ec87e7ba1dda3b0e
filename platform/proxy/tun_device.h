// The packet device under the "tun" inbound. The engine is platform code and
// knows no adapter library: the product registers, once per process, the
// opener that gives it a device by adapter name and MTU.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "platform/netstack/stack.h"

namespace tessaline::proxy {

using TunDeviceOpener = std::function<base::Result<std::shared_ptr<netstack::TunDevice>>(
    const std::string& name, uint32_t mtu)>;

// An empty opener unregisters it; a "tun" inbound then fails to build.
void setTunDeviceOpener(TunDeviceOpener opener);

base::Result<std::shared_ptr<netstack::TunDevice>> openTunDevice(const std::string& name,
                                                                 uint32_t mtu);

}  // namespace tessaline::proxy
