// SipHash-2-4: a keyed hash that an outsider cannot steer without the key,
// for the numbers of the stack a peer must not guess.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/netstack/address.h"

namespace netstack::detail {

uint64_t sipHash(const std::array<uint64_t, 2>& key, std::span<const uint8_t> message);
// A secret key of the process's own, from the system's random source.
std::array<uint64_t, 2> newSipHashKey();
// An endpoint as a keyed hash reads it: its address, then its port, in wire order.
void appendEndpoint(std::vector<uint8_t>& message, const Endpoint& e);

}  // namespace netstack::detail
