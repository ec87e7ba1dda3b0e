// The embedded Wintun library: its check and its loading through the binding.
#include "base/format.h"
#include "client/wintun/embedded_image.h"
#include "client/wintun/wintun.h"
#include "vpn/client/cmd/tessaline/device_config_windows.h"

namespace tessaline {

base::Error validateEmbeddedWintun(std::span<const uint8_t> image) {
  return validateWintunImageDigest(image, wintun::embeddedImageSHA256());
}

base::Error configureEmbeddedWintun() {
  std::span<const uint8_t> image = wintun::embeddedImage();
  if (auto err = validateEmbeddedWintun(image)) return err;
  if (auto err = wintun::InitializeDLL(image))
    return base::errorf("не удалось загрузить встроенный драйвер Wintun: %w", err);
  return {};
}

}  // namespace tessaline
