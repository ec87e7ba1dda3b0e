// The selectors the windows and dialogs share: which item of the theme and
// traffic-mode lists a stored word shows, and which word an item saves (the
// protocol list's mapping is the connection controller's). An index of no
// selection (-1) saves like any unknown index.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace tessaline {

inline constexpr std::array<std::string_view, 3> kThemeModeItems = {"Как в Windows", "Светлая",
                                                                    "Тёмная"};
// Indexed by trafficModeIndex.
inline constexpr std::array<std::string_view, 2> trafficModeLabels = {
    "Весь трафик через VPN, кроме указанных сайтов и программ",
    "Только указанные сайты и программы через VPN"};

int themeModeIndex(std::string_view theme);
std::string themeModeFromIndex(int index);
int trafficModeIndex(std::string_view mode);
std::string trafficModeFromIndex(int index);

}  // namespace tessaline
