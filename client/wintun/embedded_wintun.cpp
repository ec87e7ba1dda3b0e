#include "client/wintun/embedded_wintun.h"

#include <openssl/evp.h>

#include <string>

#include "base/format.h"
#include "client/wintun/embedded_image.h"
#include "client/wintun/wintun.h"

namespace tessaline::wintun {

base::Error validateWintunImageDigest(std::span<const uint8_t> image, std::string_view digest) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  bool ok = EVP_Digest(image.data(), image.size(), md, &len, EVP_sha256(), nullptr) == 1;
  std::string hex;
  static const char digits[] = "0123456789abcdef";
  for (unsigned i = 0; i < len; ++i) {
    hex += digits[md[i] >> 4];
    hex += digits[md[i] & 0xf];
  }
  if (!ok || hex != digest)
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
