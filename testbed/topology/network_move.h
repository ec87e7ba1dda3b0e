// One move of a physical adapter between networks, in two halves: the ISP
// side of the link (run inside the ISP namespace) and the simulated host
// (run inside the client namespace). Each half is a handful of
// netlink calls and host-state changes, so a test can make a thousand moves.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "platform/win/iphlpapi.h"
#include "testbed/topology/network_pool.h"

namespace tessaline::testbed {

// Host calls of the topology's builder (inside the client namespace).
win::SOCKADDR_INET sockaddrOf(const std::string& text);
base::Error addDefaultRoute(uint64_t luid, const std::string& gateway, uint32_t metric);

// An address of the ISP's router on the link `peer` (present already: no error).
base::Error addIspAddress(const std::string& peer, const std::string& address, int prefixLength);

// The ISP's router on the link `peer` leaves `from` (may be null) and serves
// `to`: its gateway addresses are replaced.
base::Error readdressIspSide(const std::string& peer, const PhysicalNetwork* from,
                             const PhysicalNetwork& to);

// The host's adapter leaves `from` (may be null) and joins `to`: its
// addresses and default routes of both families are replaced in the kernel,
// then its network GUID and DHCP name servers in the host state, as Windows
// records them once it identified the new network.
base::Error moveHostAdapter(uint64_t luid, const PhysicalNetwork* from, const PhysicalNetwork& to);

// Port 53 of every address of 198.51.100.0/24 (the pool networks' resolvers,
// hand-set name servers) is answered by the ISP's DNS server at dnsAddress,
// by a destination NAT in the ISP namespace; idempotent.
base::Error answerPoolResolvers(const std::string& ispNamespace, const std::string& dnsAddress);

}  // namespace tessaline::testbed
