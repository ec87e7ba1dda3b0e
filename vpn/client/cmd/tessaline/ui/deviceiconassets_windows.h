// The device pictures: five 256 x 256 white symbols, embedded.
#pragma once

#include <cstdint>
#include <span>

namespace tessaline {

struct devicePictures {
  std::span<const uint8_t> windows, android, linuxLogo, apple, mobile;
};
devicePictures embeddedDevicePictures();

}  // namespace tessaline
