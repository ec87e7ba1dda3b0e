// The Wintun library image the executable carries, and the SHA-256 of
// exactly those bytes, fixed when the executable was built.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tessaline::wintun {

std::span<const uint8_t> embeddedImage();
// 64 lower-case hexadecimal digits.
std::string_view embeddedImageSHA256();

}  // namespace tessaline::wintun
