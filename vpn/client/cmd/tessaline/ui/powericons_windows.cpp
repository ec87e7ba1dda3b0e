/*
 * Turns the embedded power pictures into the decoded images held on clientUI. A table pairs each
 * field with its picture and opacity, so another image is one more row.
 */
#include "vpn/client/cmd/tessaline/ui/powericons_windows.h"

#include "vpn/client/cmd/tessaline/ui/embedded_pictures_windows.h"
#include "vpn/client/cmd/tessaline/ui/smoothimage_windows.h"

namespace tessaline {

powerPictures embeddedPowerPictures() {
  return {embeddedPicture("power_off"), embeddedPicture("power_waiting"),
          embeddedPicture("power_on"), embeddedPicture("power_failed")};
}

base::Error loadPowerIcons(clientUI& ui) {
  return loadPowerIconsFrom(ui, embeddedPowerPictures());
}

base::Error loadPowerIconsFrom(clientUI& ui, const powerPictures& p) {
  struct step {
    std::shared_ptr<smoothImage>* field;
    std::span<const uint8_t> png;
    int opacity;
  };
  const step steps[] = {
      {&ui.powerOffIcon, p.off, 255},         {&ui.powerWaitingDimIcon, p.waiting, 190},
      {&ui.powerWaitingIcon, p.waiting, 255}, {&ui.powerOnIcon, p.on, 255},
      {&ui.powerFailedIcon, p.failed, 255},
  };
  for (const auto& s : steps) {
    // A picture that fails to decode returns before its assignment: rows above it have their new
    // images, while this field and those below stay as they were.
    auto image = newSmoothPNG(s.png, s.opacity);
    if (!image) return image.error();
    *s.field = std::move(*image);
  }
  return base::Error();
}

}  // namespace tessaline
