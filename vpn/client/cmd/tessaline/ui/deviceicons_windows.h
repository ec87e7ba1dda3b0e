// The devices of the user's account by platform: their label and icon for
// the account dialog, and the icons recoloured from the embedded symbols.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include <QRect>

#include "base/error.h"
#include "vpn/client/cmd/tessaline/ui/client_ui_windows.h"
#include "vpn/client/cmd/tessaline/ui/deviceiconassets_windows.h"

class QPainter;

namespace tessaline {

enum class devicePlatform : int {
  other = 0,
  windows = 1,
  android = 2,
  linuxOS = 3,
  apple = 4,
  mobile = 5
};

// From the device's OS and client type (the first word found in the lower
// case of "OS client_type" decides).
devicePlatform platformForDevice(std::string_view os, std::string_view clientType);
std::string platformLabel(devicePlatform platform);
std::shared_ptr<smoothImage> platformIcon(const clientUI& ui, devicePlatform platform);
base::Error paintPlatformIcon(clientUI& ui, QPainter& canvas, const QRect& rect,
                              devicePlatform platform);

// The same for any device record with the service's OS and ClientType.
template <class Device>
devicePlatform platformForAccountDevice(const Device& device) {
  return platformForDevice(device.OS, device.ClientType);
}
template <class Device>
std::string devicePlatformLabel(const Device& device) {
  return platformLabel(platformForAccountDevice(device));
}
template <class Device>
std::shared_ptr<smoothImage> devicePlatformIcon(const clientUI& ui, const Device& device) {
  return platformIcon(ui, platformForAccountDevice(device));
}
template <class Device>
base::Error paintAccountDeviceIcon(clientUI& ui, QPainter& canvas, const QRect& rect,
                                   const Device& device) {
  return paintPlatformIcon(ui, canvas, rect, platformForAccountDevice(device));
}

// The picture with its light parts in the tint, opacity 255.
base::Result<std::shared_ptr<smoothImage>> deviceBitmap(std::span<const uint8_t> png, uint8_t red,
                                                        uint8_t green, uint8_t blue);
// The five icons in the order Windows, Android, Linux, Apple, mobile, each
// stored as it is made; the first error is returned.
base::Error loadDeviceIcons(clientUI& ui);
base::Error loadDeviceIconsFrom(clientUI& ui, const devicePictures& pictures);

}  // namespace tessaline
