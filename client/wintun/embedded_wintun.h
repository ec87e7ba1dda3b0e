// The Wintun library the executable carries: checked against the SHA-256
// fixed at build time, then handed to the binding.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"

namespace tessaline::wintun {

// Checks the embedded image and loads it into the binding; harmless to repeat.
base::Error configureEmbeddedWintun();
base::Error validateEmbeddedWintun(std::span<const uint8_t> image);

// SHA-256 of the image compared with the digest (64 lower-case hex digits).
base::Error validateWintunImageDigest(std::span<const uint8_t> image, std::string_view digest);

}  // namespace tessaline::wintun
