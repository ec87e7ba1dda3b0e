#include <openssl/sha.h>

#include <cstdio>
#include <string>

#include "client/wintun/embedded_image.h"

namespace tessaline::wintun {

bool imageMatchesBuildDigest(std::span<const uint8_t> image) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(image.data(), image.size(), d);
  std::string hex;
  for (unsigned char c : d) {
    char b[3];
    std::snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  return hex == embeddedImageSHA256();
}

}  // namespace tessaline::wintun
