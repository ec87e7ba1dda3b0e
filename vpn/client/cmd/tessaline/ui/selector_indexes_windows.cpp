/*
 * Maps stored words to list positions and back, so both directions must follow the item order in
 * the header. Unknown input falls to 0, "system" or "exclude_domains".
 */
#include "vpn/client/cmd/tessaline/ui/selector_indexes_windows.h"

namespace tessaline {

int themeModeIndex(std::string_view theme) {
  if (theme == "dark") return 2;
  if (theme == "light") return 1;
  return 0;
}

std::string themeModeFromIndex(int index) {
  switch (index) {
    case 1:
      return "light";
    case 2:
      return "dark";
    default:
      return "system";
  }
}

int trafficModeIndex(std::string_view mode) {
  return mode == "only_domains" ? 1 : 0;
}

std::string trafficModeFromIndex(int index) {
  return index == 1 ? "only_domains" : "exclude_domains";
}

}  // namespace tessaline
