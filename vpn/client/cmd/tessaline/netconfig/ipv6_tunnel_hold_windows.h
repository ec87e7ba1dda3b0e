// The tunnel's hold on IPv6: the split-default pair ::/1 and 8000::/1 on the
// tunnel adapter. Each is more specific than any ::/0, so an IPv6 default
// that comes back while the tunnel is up (a router advertisement on a new
// link, another program) carries nothing in the clear in the time until the
// leak monitor removes it: its packets enter the tunnel, which carries no
// IPv6, and end there. The adapter's removal takes the pair with it.
#pragma once

#include <vector>

#include "base/error.h"
#include "base/ip_address.h"
#include "vpn/client/cmd/tessaline/common/luid.h"

namespace tessaline {

const std::vector<base::ipPrefix>& ipv6TunnelHoldPrefixes();

// Adds what is missing of the pair on the adapter, then proves both there.
base::Error holdIPv6InTunnel(interfaceLUID luid);
// Both halves are on the adapter, on-link.
base::Error verifyIPv6HeldInTunnel(interfaceLUID luid);

}  // namespace tessaline
