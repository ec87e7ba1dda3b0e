// The pictures of the windows, PNG files of ui/pictures/ embedded at build
// time.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace tessaline {

// The PNG bytes of the picture named as its file ("power_off"); empty when
// there is no such picture.
std::span<const uint8_t> embeddedPicture(std::string_view name);

}  // namespace tessaline
