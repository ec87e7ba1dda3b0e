// The start-time host lookup of endpoint pinning: the host's DNS client,
// which asks the name servers of its adapters.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tessaline {

// Every IPv4 and IPv6 address of host, in the DNS client's order; the
// lookup is cancelled when ctx ends (a null ctx never ends).
base::Result<std::vector<std::string>> systemEndpointLookup(const base::ContextPtr& ctx,
                                                            const std::string& host);

}  // namespace tessaline
