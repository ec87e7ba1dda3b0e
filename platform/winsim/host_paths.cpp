#include "platform/winsim/host_paths.h"

#include <unistd.h>

#include "base/utf16.h"

namespace winsim {

std::optional<std::string> readLinkTarget(const std::string& link) {
  std::string path(4096, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), path.data(), path.size());
    if (n < 0) return std::nullopt;
    if (static_cast<size_t>(n) < path.size()) {
      path.resize(static_cast<size_t>(n));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

std::u16string widePathOfHost(const std::string& path) {
  std::string valid;
  for (size_t i = 0; i < path.size();) {
    char32_t cp = 0;
    size_t len = base::decodeUtf8(path, i, cp);
    if (len == 0) {
      base::appendUtf8(valid, 0xFFFD);
      ++i;
    } else {
      valid.append(path, i, len);
      i += len;
    }
  }
  auto converted = base::toUtf16(valid);
  return converted.ok() ? std::move(*converted) : std::u16string();
}

}  // namespace winsim
