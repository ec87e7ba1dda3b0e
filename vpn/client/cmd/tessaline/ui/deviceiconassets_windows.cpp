/*
 * Looks up five embedded PNG symbols by name; the list is positional and must follow the field
 * order of devicePictures.
 */
#include "vpn/client/cmd/tessaline/ui/deviceiconassets_windows.h"

#include "vpn/client/cmd/tessaline/ui/embedded_pictures_windows.h"

namespace tessaline {

devicePictures embeddedDevicePictures() {
  return {embeddedPicture("device_windows"), embeddedPicture("device_android"),
          embeddedPicture("device_linux"), embeddedPicture("device_apple"),
          embeddedPicture("device_mobile")};
}

}  // namespace tessaline
