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

int protocolModeIndex(std::string_view mode) {
  if (mode == "amneziawg") return 1;
  if (mode == "reality_direct") return 2;
  if (mode == "hysteria2") return 3;
  return 0;
}

std::string protocolModeFromIndex(int index) {
  switch (index) {
    case 1:
      return "amneziawg";
    case 2:
      return "reality_direct";
    case 3:
      return "hysteria2";
    default:
      return "auto";
  }
}

int trafficModeIndex(std::string_view mode) {
  return mode == "only_domains" ? 1 : 0;
}

std::string trafficModeFromIndex(int index) {
  return index == 1 ? "only_domains" : "exclude_domains";
}

}  // namespace tessaline
