// The power button's pictures: 256 x 256 PNGs of the power symbol, embedded.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"

namespace tessaline {

struct powerPictures {
  std::span<const uint8_t> off, waiting, on, failed;
};
// The embedded ones.
powerPictures embeddedPowerPictures();

// The five images from the four pictures (the waiting one twice, at opacity
// 190 and 255), each stored as it decodes; the first error is returned and
// the later images stay absent.
base::Error loadPowerIcons(clientUI& ui);
base::Error loadPowerIconsFrom(clientUI& ui, const powerPictures& pictures);

}  // namespace tessaline
