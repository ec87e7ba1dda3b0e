#include "client/wintun/embedded_wintun.h"

#include <string>

#include "base/format.h"
#include "base/hex.h"
#include "client/wintun/embedded_image.h"
#include "client/wintun/wintun.h"

namespace tessaline::wintun {

base::Error validateWintunImageDigest(std::span<const uint8_t> image, std::string_view digest) {
  std::string hex = base::sha256Hex(image);
  if (hex.empty() || hex != digest)
    return base::newError("встроенный драйвер Wintun не прошёл проверку SHA-256");
  return {};
}

base::Error validateEmbeddedWintun(std::span<const uint8_t> image) {
  return validateWintunImageDigest(image, embeddedImageSHA256());
}

base::Error configureEmbeddedWintun() {
  std::span<const uint8_t> image = embeddedImage();
  if (auto err = validateEmbeddedWintun(image)) return err;
  if (auto err = InitializeDLL(image))
    return base::errorf("не удалось загрузить встроенный драйвер Wintun: %w", err);
  return {};
}

}  // namespace tessaline::wintun
