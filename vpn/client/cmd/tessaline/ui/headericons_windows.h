// The icons of the header buttons, prepared from embedded pictures: light
// silhouettes cut out of designed tiles, and the speed-test symbol in one
// colour.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include <QImage>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"

namespace tessaline {

struct headerPictures {
  std::span<const uint8_t> account, support, settings, speedTest;
};
headerPictures embeddedHeaderPictures();

// The five icons in order (account, support, settings, speed test light and
// dark), each stored as it is made; the first error is returned and the later
// icons stay absent.
base::Error loadHeaderIcons(clientUI& ui);
base::Error loadHeaderIconsFrom(clientUI& ui, const headerPictures& pictures);

base::Result<std::shared_ptr<smoothImage>> headerBitmap(std::span<const uint8_t> png);
base::Result<std::shared_ptr<smoothImage>> monochromeHeaderBitmap(std::span<const uint8_t> png,
                                                                  uint8_t red, uint8_t green,
                                                                  uint8_t blue, uint8_t opacity);
// Cut to the smallest rectangle holding every pixel with alpha; an image
// without one comes back unchanged.
QImage cropTransparentBitmap(const QImage& image);

}  // namespace tessaline
