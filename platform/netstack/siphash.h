// SipHash-2-4: a keyed hash that an outsider cannot steer without the key,
// for the numbers of the stack a peer must not guess.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace netstack::detail {

uint64_t sipHash(const std::array<uint64_t, 2>& key, std::span<const uint8_t> message);

}  // namespace netstack::detail
