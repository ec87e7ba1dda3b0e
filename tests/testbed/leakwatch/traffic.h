// Packets a test sends itself from inside a namespace.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tessaline::testbed::testing {

// count UDP datagrams of size bytes to address:port (IPv4 or IPv6; a
// link-local or multicast IPv6 address goes out of link), from netns.
base::Error sendUdp(const std::string& netns, const std::string& address, uint16_t port,
                    int count = 1, size_t size = 16, const std::string& link = "");

}  // namespace tessaline::testbed::testing
